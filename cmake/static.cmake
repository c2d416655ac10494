# The static flavour (QUORVANE_STATIC): the libraries the executable carries are found
# as archives, and the C++ runtime is linked in, so that the only shared libraries the
# executable needs are the C library's. The tests, built on top, still link their own
# libraries (GoogleTest, libmicrohttpd, SDL2) as usual.

macro(quorvane_prefer_static_archives)
  set(quorvane_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # pkg-config's static answers also name what an archive needs (libcurl: OpenSSL;
  # libpng: zlib, libm). Set after the module has made its cache entry, which stays
  # empty for the tests' libraries.
  find_package(PkgConfig REQUIRED)
  set(PKG_CONFIG_ARGN --static)
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed)
endmacro()

# {fmt} has no static archive in Debian: its headers compile the library in.
macro(quorvane_header_only_fmt)
  find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${FMT_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endmacro()

# FreeType's find module names its archive alone; its static pkg-config answer adds
# libpng, zlib and brotli, which the archive needs.
macro(quorvane_complete_static_links)
  if(TARGET quorvane_ui)
    # libm belongs to the C library, which stays shared: glibc's libm.a beside a shared
    # libc does not even link on x86_64 (its ifunc resolvers need the loader's data).
    set(pkgcfg_lib_FREETYPE_STATIC_m m CACHE FILEPATH "the C library's maths, linked shared")
    pkg_check_modules(FREETYPE_STATIC REQUIRED IMPORTED_TARGET freetype2)
    target_link_libraries(quorvane_ui INTERFACE PkgConfig::FREETYPE_STATIC)
  endif()
  target_link_libraries(quorvane_api INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
endmacro()

macro(quorvane_restore_library_search)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${quorvane_saved_suffixes})
  set(PKG_CONFIG_ARGN "")
endmacro()
