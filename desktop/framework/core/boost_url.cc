// Boost.URL's compiled part (it is header-only only through this file).
#include <boost/url/src.hpp>
