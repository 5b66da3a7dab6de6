#include "Common/CRGenerator.h"
