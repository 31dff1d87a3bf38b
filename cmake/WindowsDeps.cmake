# The Windows build's third-party libraries. zlib comes from Debian's mingw-w64 package;
# cJSON and libzip are built here, at configure time, from their Debian source packages
# (scripts/setup fetches them into KEX_DEBIAN_SOURCES), and GoogleTest from the sources
# Debian's googletest package ships. Everything lands in the build tree; nothing of it is
# committed and nothing is downloaded while building.
set(KEX_DEBIAN_SOURCES "${PROJECT_SOURCE_DIR}/build/debian-src" CACHE PATH
    "Directory holding the Debian source packages (.dsc and its files) of cJSON and libzip")
set(KEX_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
set(KEX_DEPS_PREFIX ${KEX_DEPS_DIR}/prefix)
file(MAKE_DIRECTORY ${KEX_DEPS_DIR})
set(KEX_MINGW_ZLIB_LIBRARY /usr/${KEX_MINGW_PREFIX}/lib/libz.a)
set(KEX_MINGW_ZLIB_INCLUDE /usr/${KEX_MINGW_PREFIX}/include)
if(NOT EXISTS ${KEX_MINGW_ZLIB_LIBRARY})
  message(FATAL_ERROR "${KEX_MINGW_ZLIB_LIBRARY} is missing: run scripts/setup (libz-mingw-w64-dev)")
endif()

# kex_build_dependency(<name> <source dir or .dsc glob> <cmake args...>)
# Unpacks (for a .dsc, with the package's own patches applied), configures, builds and
# installs one library into KEX_DEPS_PREFIX, once per build tree and source.
function(kex_build_dependency name source)
  if(source MATCHES "\\.dsc$")
    file(GLOB dsc "${KEX_DEBIAN_SOURCES}/${source}")
    list(LENGTH dsc n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "Expected one Debian source package ${source} in ${KEX_DEBIAN_SOURCES} "
                          "(found ${n}): run scripts/setup")
    endif()
    set(origin ${dsc})
  else()
    set(origin ${source})
  endif()
  set(src ${KEX_DEPS_DIR}/${name}-src)
  set(bld ${KEX_DEPS_DIR}/${name}-build)
  set(stamp ${KEX_DEPS_DIR}/${name}.stamp)
  set(want "${origin};${ARGN}")
  if(EXISTS ${stamp})
    file(READ ${stamp} have)
    if(have STREQUAL want)
      return()
    endif()
  endif()
  message(STATUS "Building ${name} for Windows from ${origin}")
  file(REMOVE_RECURSE ${bld} ${stamp})
  if(source MATCHES "\\.dsc$")
    file(REMOVE_RECURSE ${src})
    execute_process(COMMAND dpkg-source -x ${dsc} ${src}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-source -x ${dsc} failed: ${err}")
    endif()
  else()
    set(src ${source})
  endif()
  foreach(step configure build)
    if(step STREQUAL configure)
      set(cmd ${CMAKE_COMMAND} -S ${src} -B ${bld} -G Ninja
              -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX=${KEX_DEPS_PREFIX} -DBUILD_SHARED_LIBS=OFF
              -DCMAKE_POSITION_INDEPENDENT_CODE=OFF ${ARGN})
    else()
      set(cmd ${CMAKE_COMMAND} --build ${bld} --target install)
    endif()
    execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: ${step} failed\n${out}\n${err}")
    endif()
  endforeach()
  file(WRITE ${stamp} "${want}")
endfunction()

kex_build_dependency(cjson "cjson_*.dsc"
  -DENABLE_CUSTOM_COMPILER_FLAGS=OFF -DENABLE_PUBLIC_SYMBOLS=OFF -DENABLE_HIDDEN_SYMBOLS=ON
  -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF -DENABLE_LOCALES=OFF)
kex_build_dependency(libzip "libzip_*.dsc"
  -DZLIB_LIBRARY=${KEX_MINGW_ZLIB_LIBRARY} -DZLIB_INCLUDE_DIR=${KEX_MINGW_ZLIB_INCLUDE}
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF
  -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)
if(KEX_BUILD_TESTS)
  kex_build_dependency(googletest /usr/src/googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON)
endif()

# The same target names the Linux build gets from pkg-config, so that the libraries'
# CMakeLists stay the same for both.
add_library(PkgConfig::CJSON STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::CJSON PROPERTIES
  IMPORTED_LOCATION ${KEX_DEPS_PREFIX}/lib/libcjson.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEX_DEPS_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS CJSON_HIDE_SYMBOLS)
add_library(PkgConfig::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::ZLIB PROPERTIES
  IMPORTED_LOCATION ${KEX_MINGW_ZLIB_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${KEX_MINGW_ZLIB_INCLUDE})
add_library(PkgConfig::LIBZIP STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBZIP PROPERTIES
  IMPORTED_LOCATION ${KEX_DEPS_PREFIX}/lib/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEX_DEPS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES PkgConfig::ZLIB)
if(KEX_BUILD_TESTS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KEX_DEPS_PREFIX})
  set(GTest_DIR ${KEX_DEPS_PREFIX}/lib/cmake/GTest)
endif()
