# Read by cpack when it builds the package, so that whoever builds it signs
# for it: the Maintainer field comes from DEBFULLNAME and DEBEMAIL, as for
# Debian's own tools.
if("$ENV{DEBFULLNAME}" STREQUAL "" OR "$ENV{DEBEMAIL}" STREQUAL "")
  message(FATAL_ERROR "set DEBFULLNAME and DEBEMAIL: they name the package's maintainer")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
