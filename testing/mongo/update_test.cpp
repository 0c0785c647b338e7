#include "testing/mongo/test_util.h"
