#pragma once

// Version comparison and update-check settings (no network here).
