// (AbstractSessionIOPolicy is an interface; its one member is set by the server.)
#include "reflector/AbstractSessionIOPolicy.h"
