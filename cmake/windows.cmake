# Windows builds: MinGW-w64 across from Linux, or MSYS2 on Windows itself.
# The libraries come from QUILLMAR_WINDOWS_DEPS (deps/windows/build makes that
# prefix from Debian's sources) or, when it is empty, from the toolchain's own
# packages (MSYS2's pacman).
enable_language(RC)
set(QUILLMAR_WINDOWS_DEPS "" CACHE PATH "Prefix with the Windows builds of the libraries")
if(QUILLMAR_WINDOWS_DEPS)
  if(NOT EXISTS ${QUILLMAR_WINDOWS_DEPS}/lib/pkgconfig)
    message(FATAL_ERROR "No Windows libraries in ${QUILLMAR_WINDOWS_DEPS}: run deps/windows/build first.")
  endif()
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUILLMAR_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${QUILLMAR_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(OPENSSL_ROOT_DIR ${QUILLMAR_WINDOWS_DEPS})
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
# Windows 10 and later; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

# pkg-config knows what a static libcurl needs beside it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUILLMAR_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl>=7.85)
add_library(CURL::libcurl ALIAS PkgConfig::QUILLMAR_CURL)

# Header-only libraries: the toolchain's own packages when it has them
# (MSYS2), else Debian's headers, exposed without the rest of /usr/include.
# Debian's folder `folder` under /usr/include as the imported target `target`,
# through a link, so nothing else of /usr/include comes along.
function(quillmar_debian_headers target folder probe)
  find_path(QUILLMAR_${folder}_DIR ${folder}/${probe} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(links ${CMAKE_BINARY_DIR}/header-links)
  file(MAKE_DIRECTORY ${links})
  file(CREATE_LINK ${QUILLMAR_${folder}_DIR}/${folder} ${links}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${links})
endfunction()
find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  quillmar_debian_headers(nlohmann_json::nlohmann_json nlohmann json.hpp)
endif()
find_package(Boost 1.81 QUIET)
if(NOT Boost_FOUND)
  # Asio and Beast are header-only.
  quillmar_debian_headers(Boost::headers boost version.hpp)
endif()
find_path(QUILLMAR_STB_DIR stb_image_write.h PATH_SUFFIXES stb)
if(NOT QUILLMAR_STB_DIR)
  # Only stb's own folder, so the host's C library headers stay out of sight.
  find_path(QUILLMAR_STB_DIR stb_image_write.h PATHS /usr/include/stb NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endif()

# Programs carry the C and C++ runtimes and threads inside; the LGPL
# libraries stay DLLs beside them.
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static>
                 $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libgcc>
                 $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libstdc++>)

# Every program in one folder with the DLLs it needs, as it is shipped.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(QUILLMAR_WINDOWS_DEPS)
  file(GLOB QUILLMAR_WINDOWS_DLLS ${QUILLMAR_WINDOWS_DEPS}/bin/*.dll)
  file(COPY ${QUILLMAR_WINDOWS_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()

if(QUILLMAR_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    # Debian ships GoogleTest as sources; build them for the target.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
endif()
