// Boost.JSON compiled from its sources into the fuzzers, instrumented like our code.
#include <boost/json/src.hpp>
