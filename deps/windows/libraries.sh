# The build of each library, sourced by deps/windows/build into a fresh
# bash (set -euo pipefail) per library, so a failing command stops it.
# From the environment: P (the prefix being built), work, here, triple,
# mingw_root, jobs, dll_ldflags.

srcdir() { printf '%s\n' "$work/src/$1"; }

upstream_version() {  # source package -> upstream part of its version
  local v
  v=$(awk -v p="$1" '$1 == p { print $2 }' "$work/versions")
  v=${v#*:}
  printf '%s\n' "${v%-*}"
}

meson_setup() {  # builddir srcdir options...
  local b=$1 s=$2
  shift 2
  meson setup "$b" "$s" --cross-file "$here/cross.ini" --cross-file "$work/paths.ini" \
    --prefix "$P" --libdir lib --buildtype release -Doptimization=2 -Ddebug=false \
    -Db_ndebug=true --wrap-mode nodownload "$@"
}

# Builds only the named targets and installs what exists of the rest of the
# install list: GLib and libnice would also build tools and fuzzers we never
# ship, and meson install insists on those.
meson_build_install() {  # builddir target...
  local b=$1
  shift
  ninja -C "$b" -j "$jobs" "$@"
  meson introspect "$b" --installed | python3 -c '
import json, os, shutil, sys
for built, dest in json.load(sys.stdin).items():
    if os.path.isfile(built) and not built.endswith(".exe"):
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(built, dest)
'
}

cmake_build() {  # name srcdir options...
  local b=$work/$1-build s=$2
  shift 2
  export QUILLMAR_DEPS_PREFIX=$P
  cmake -S "$s" -B "$b" -G Ninja --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$P" \
    -DCMAKE_SHARED_LINKER_FLAGS="$dll_ldflags" "$@"
  ninja -C "$b" -j "$jobs"
  ninja -C "$b" install
}

licenses() {  # name files... (relative to the name's source tree)
  local name=$1 s
  s=$(srcdir "$2")
  shift 2
  mkdir -p "$P/share/licenses/$name"
  local f
  for f in "$@"; do cp "$s/$f" "$P/share/licenses/$name/"; done
  [[ -f $s/debian/copyright ]] && cp "$s/debian/copyright" "$P/share/licenses/$name/copyright"
  return 0
}

# -------------------------------------------------------------------------
# The libraries

build_zlib() {
  # Debian's MinGW zlib, taken in as the static archive only.
  cp "$mingw_root/lib/libz.a" "$P/lib/"
  cp "$mingw_root/include/zlib.h" "$mingw_root/include/zconf.h" "$P/include/"
  local zv
  zv=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$P/include/zlib.h")
  cat >"$P/lib/pkgconfig/zlib.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $zv
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
  mkdir -p "$P/share/licenses/zlib"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$P/share/licenses/zlib/copyright"
}

build_openssl() {
  local b=$work/openssl-build
  mkdir -p "$b"
  cd "$b"
  # Only what the host, curl, libnice and libsrtp2 use: TLS 1.2/1.3, DTLS
  # with use_srtp, EC/Ed25519/X25519, RSA, AES, ChaCha20, SHA-1/2, X.509.
  perl "$(srcdir openssl)/Configure" mingw64 \
    no-shared no-module no-tests no-dso no-engine no-legacy no-autoload-config \
    no-makedepend no-async no-ktls no-comp no-ui-console no-srp no-psk \
    no-ssl3 no-nextprotoneg no-cms no-ts no-ocsp no-ct no-cmp no-rfc3779 \
    no-idea no-seed no-mdc2 no-whirlpool no-rc2 no-rc4 no-rc5 no-cast no-bf \
    no-camellia no-aria no-sm2 no-sm3 no-sm4 no-gost no-des no-dsa no-md4 \
    no-rmd160 no-ec2m no-siphash no-siv no-ocb no-blake2 no-scrypt \
    CC=$triple-gcc-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix \
    RC=$triple-windres CFLAGS=-O2 --prefix="$P" --libdir=lib
  # Compiled-in paths: Unix ones would land on the current drive, where any
  # user can create folders; this one is writable by administrators only.
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
              ENGINESDIR="C:/Program Files/Common Files/SSL/engines-3"
              MODULESDIR="C:/Program Files/Common Files/SSL/modules")
  make -j"$jobs" build_libs "${dirs[@]}"
  make install_dev "${dirs[@]}"
  licenses openssl openssl LICENSE.txt
}

build_pcre2() {
  cmake_build pcre2 "$(srcdir pcre2)" -DBUILD_SHARED_LIBS=OFF \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF
  # Its pkg-config file leaves out the define a static pcre2.h needs.
  sed -i -E '/^Cflags:/ s/$/ -DPCRE2_STATIC/' "$P/lib/pkgconfig/libpcre2-8.pc"
  licenses pcre2 pcre2 LICENCE
}

build_libffi() {
  local b=$work/libffi-build
  mkdir -p "$b"
  cd "$b"
  "$(srcdir libffi)/configure" --host=$triple --prefix="$P" --libdir="$P/lib" \
    --disable-shared --enable-static --disable-docs --disable-multi-os-directory \
    --disable-dependency-tracking \
    CC=$triple-gcc-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix CFLAGS=-O2
  make -j"$jobs"
  make install
  # Debian's patch drops the -L along with toolexeclibdir.
  sed -i -E '/^Libs:/ s/-lffi/-L${libdir} -lffi/' "$P/lib/pkgconfig/libffi.pc"
  licenses libffi libffi LICENSE
}

build_intl() {
  # GLib wants an intl library even with translations off.
  local d=$work/intl
  mkdir -p "$d"
  $triple-gcc-posix -O2 -c "$here/intl/libintl.c" -o "$d/libintl.o"
  $triple-gcc-ar-posix rcs "$d/libintl.a" "$d/libintl.o"
  cp "$here/intl/libintl.h" "$d/"
}

build_glib() {
  local b=$work/glib-build
  build_intl
  meson_setup "$b" "$(srcdir glib2.0)" -Ddefault_library=shared \
    -Dc_args="-I$work/intl" -Dc_link_args="$dll_ldflags -L$work/intl" \
    -Dcpp_args="-I$work/intl" -Dcpp_link_args="$dll_ldflags -L$work/intl" \
    -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dselinux=disabled \
    -Dlibmount=disabled -Dxattr=false -Dman=false -Dgtk_doc=false -Dsysprof=disabled \
    -Dlibelf=disabled -Ddtrace=false -Dsystemtap=false -Doss_fuzz=disabled \
    -Dglib_debug=disabled
  meson_build_install "$b" glib/libglib-2.0-0.dll gobject/libgobject-2.0-0.dll \
    gthread/libgthread-2.0-0.dll gmodule/libgmodule-2.0-0.dll gio/libgio-2.0-0.dll
  # The intl stand-in is inside the DLLs; nobody else has it to link.
  sed -i -E 's/(^| )-lintl( |$)/\1\2/g' "$P"/lib/pkgconfig/g*-2.0.pc
  licenses glib glib2.0 COPYING
}

build_usrsctp() {
  local b=$work/usrsctp-build
  # Only AF_CONN (SCTP over our DTLS) is used: no raw-socket threads.
  meson_setup "$b" "$(srcdir libusrsctp)" -Ddefault_library=static \
    -Dsctp_inet=false -Dsctp_inet6=false -Dsctp_build_programs=false
  ninja -C "$b" -j "$jobs"
  meson install -C "$b" --no-rebuild --quiet
  cat >"$P/lib/pkgconfig/usrsctp.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: usrsctp
Description: SCTP userland stack
Version: $(upstream_version libusrsctp)
Libs: -L\${libdir} -lusrsctp -lws2_32 -liphlpapi
Cflags: -I\${includedir}
EOF
  licenses usrsctp libusrsctp LICENSE.md
}

build_libsrtp2() {
  local b=$work/libsrtp2-build
  meson_setup "$b" "$(srcdir libsrtp2)" -Ddefault_library=static \
    -Dcrypto-library=openssl -Dcrypto-library-kdf=disabled -Dtests=disabled \
    -Ddoc=disabled -Dpcap-tests=disabled
  ninja -C "$b" -j "$jobs"
  meson install -C "$b" --no-rebuild --quiet
  licenses libsrtp2 libsrtp2 LICENSE
}

build_curl() {
  # HTTP and HTTPS on OpenSSL and nothing else. Windows has no CA bundle
  # file: the host asks for CURLSSLOPT_NATIVE_CA, so no path is built in.
  cmake_build curl "$(srcdir curl)" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$P" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF
  # Its pkg-config file lists the compiler's implicit libraries and OpenSSL
  # by absolute path; keep its own system libraries and name OpenSSL by
  # module. Its users must say they link the static library.
  local pc=$P/lib/pkgconfig/libcurl.pc libs
  libs=$(sed -n 's/^Libs.private://p' "$pc" | tr ' ' '\n' | grep -- '^-l' |
         grep -vxE -- '-l(mingw32|gcc|moldname|mingwex|pthread|kernel32|shell32|user32)' |
         awk '!seen[$0]++' | tr '\n' ' ')
  sed -i -E -e 's/^Libs:.*/Libs: -L${libdir} -lcurl/' -e "s/^Libs.private:.*/Libs.private: ${libs% }/" \
    -e '/^Cflags:/ s/ *$/ -DCURL_STATICLIB/' "$pc"
  echo 'Requires.private: libssl, libcrypto' >>"$pc"
  licenses curl curl COPYING
}

build_qrencode() {
  cmake_build qrencode "$(srcdir qrencode)" -DBUILD_SHARED_LIBS=ON -DWITH_TOOLS=OFF \
    -DWITH_TESTS=OFF -DWITHOUT_PNG=ON
  # Its install rule puts the DLL beside the import library.
  mv "$P"/lib/libqrencode*.dll "$P/bin/"
  licenses qrencode qrencode COPYING
}

build_libzip() {
  cmake_build libzip "$(srcdir libzip)" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_INCLUDE_DIR="$P/include" -DZLIB_LIBRARY="$P/lib/libz.a"
  licenses libzip libzip LICENSE
}

build_libnice() {
  local b=$work/libnice-build
  meson_setup "$b" "$(srcdir libnice)" -Ddefault_library=shared -Dc_link_args="$dll_ldflags" \
    -Dcrypto-library=openssl -Dgupnp=disabled -Dgstreamer=disabled -Dtests=disabled \
    -Dexamples=disabled -Dintrospection=disabled -Dgtk_doc=disabled
  meson_build_install "$b" nice/libnice-10.dll
  licenses libnice libnice COPYING COPYING.LGPL COPYING.MPL
}

