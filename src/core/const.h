#pragma once

// Program name and version, fixed at build time.
inline constexpr const char VERS[] = "Version  1.0.250429";
inline constexpr const char AKTVERS[] = "1.0.250429";
inline constexpr const char TITELINFO[] = "Movra9";
