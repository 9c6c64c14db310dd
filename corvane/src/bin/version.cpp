#include "bin/version.hpp"
