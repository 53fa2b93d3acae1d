// Boost.URL's sources in this build, against libc++.
#include <boost/url/src.hpp>
