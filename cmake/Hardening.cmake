# The hardened build flags of Debian's packages (dpkg-buildflags with
# hardening=+all), for the build from which the packages are made: stack
# protector, format-string checks, checked string and memory functions
# (_FORTIFY_SOURCE, which needs optimisation), and a read-only relocation
# table resolved at load time (relro, bindnow). Off in the sanitizer builds,
# whose run-time replaces the same functions, and without optimisation, where
# _FORTIFY_SOURCE does nothing but warn.
option(VANTIRO_HARDENING "Build with Debian's hardening flags (optimised builds without sanitizers)" ON)

# VANTIRO_HARDENED tells whether this build has them (the install test checks
# the packages for them then).
set(VANTIRO_HARDENED OFF)
if(VANTIRO_HARDENING AND VANTIRO_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang"
   AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(VANTIRO_HARDENED ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                      -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
