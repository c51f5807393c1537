# Cross-compiles the Windows console program on Debian with mingw-w64 (package
# g++-mingw-w64-x86-64-posix). The posix thread model is needed: with the win32 one GCC 12 has
# no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The program is to run on a bare Windows machine: the compiler's own runtime and the thread
# library are linked in, so it needs no DLL that Windows does not ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# TLS comes from OpenSSL, which Debian does not package for this target: the static libraries
# that scripts/build-openssl-mingw (run by scripts/install-deps --windows) builds into a cache
# outside the source tree, whose folder it names here without building anything. An
# OPENSSL_ROOT_DIR given to CMake or in the environment is taken instead. The folder joins the find
# root, so a plain find_package(OpenSSL) finds it. OPENSSL_USE_STATIC_LIBS makes FindOpenSSL add
# ws2_32 and crypt32 to OpenSSL::Crypto; user32, gdi32 and advapi32, which static OpenSSL also
# needs, are on every link line for this platform already (CMAKE_CXX_STANDARD_LIBRARIES).
get_property(pairhubd_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT pairhubd_in_try_compile)
    if(OPENSSL_ROOT_DIR)
        set(pairhubd_openssl_root ${OPENSSL_ROOT_DIR})
    elseif(NOT "$ENV{OPENSSL_ROOT_DIR}" STREQUAL "")
        set(pairhubd_openssl_root $ENV{OPENSSL_ROOT_DIR})
    else()
        execute_process(
            COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-openssl-mingw --print-prefix
            OUTPUT_VARIABLE pairhubd_openssl_root OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_VARIABLE pairhubd_openssl_error ERROR_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE pairhubd_openssl_result)
        if(NOT pairhubd_openssl_result EQUAL 0)
            set(pairhubd_openssl_root "")
            # The file is read twice while the first project() call runs: one warning is enough.
            get_property(pairhubd_openssl_warned GLOBAL PROPERTY PAIRHUBD_OPENSSL_WARNED)
            if(NOT pairhubd_openssl_warned)
                message(WARNING "no OpenSSL for the Windows build: ${pairhubd_openssl_error}")
                set_property(GLOBAL PROPERTY PAIRHUBD_OPENSSL_WARNED TRUE)
            endif()
        endif()
    endif()
    if(pairhubd_openssl_root)
        list(APPEND CMAKE_FIND_ROOT_PATH ${pairhubd_openssl_root})
        set(OPENSSL_ROOT_DIR ${pairhubd_openssl_root})
        set(OPENSSL_USE_STATIC_LIBS TRUE)
        # A newer Debian release of OpenSSL is installed beside the old one, whose paths
        # FindOpenSSL would otherwise keep using from the cache of an existing build directory.
        if(DEFINED CACHE{PAIRHUBD_OPENSSL_ROOT} AND
           NOT "$CACHE{PAIRHUBD_OPENSSL_ROOT}" STREQUAL "${pairhubd_openssl_root}")
            unset(OPENSSL_INCLUDE_DIR CACHE)
            unset(LIB_EAY CACHE)
            unset(SSL_EAY CACHE)
        endif()
        set(PAIRHUBD_OPENSSL_ROOT ${pairhubd_openssl_root} CACHE INTERNAL
            "The OpenSSL the Windows build was configured with")
    endif()
endif()
