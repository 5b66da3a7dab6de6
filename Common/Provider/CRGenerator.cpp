#include "Common/Provider/CRGenerator.h"
