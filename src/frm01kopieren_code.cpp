#include "frm01kopieren_code.h"
