# Sourced by release.sh and test_arm64.sh: the arm64 build environment, kept apart
# from the machine's own. Debian's arm64 packages are fetched through an apt source
# list and state of our own and unpacked into a private sysroot; nothing is installed
# for arm64 on this machine, whose libraries would otherwise be upgraded in lockstep.
# libcurl and expat are built from Debian's source packages into the same sysroot:
# Debian's static libcurl drags in GSSAPI, LDAP and more, and its static expat takes
# arc4random from glibc 2.36. Everything is
# cached under build/third-party, so a second run only rebuilds the program.

root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
third_party="$root/build/third-party"
sysroot="$third_party/sysroot-arm64"
triplet=aarch64-linux-gnu
jobs=${QUORVANE_JOBS:-2}

# Libraries linked into the release, as static archives.
static_packages=(
  libssl-dev libfreetype-dev libpng-dev zlib1g-dev libbrotli-dev
  libqrcodegencpp-dev libfmt-dev nlohmann-json3-dev
)
# What the tests link besides, and what runs under qemu: the C and C++ runtimes, the
# local service's HTTP server, and SDL2 for the app's checks (with everything it needs).
test_packages=(libgtest-dev libgmock-dev libmicrohttpd-dev libgnutls28-dev libsdl2-dev
  nettle-dev libtasn1-6-dev libidn2-dev libp11-kit-dev)
runtime_packages=(libc6 libstdc++6 libgcc-s1 libmicrohttpd12 libsdl2-2.0-0)

say() { printf '== %s\n' "$*" >&2; }
die() { printf '%s: %s\n' "${0##*/}" "$*" >&2; exit 1; }

# apt-get and apt-cache with a source list, state and cache of their own, for arm64
# only; the machine's sources, lists and dpkg database are never read or written.
private_apt() {
  local tool=$1
  shift
  local dir="$third_party/apt"
  "$tool" \
    -o Dir::Etc::SourceList="$dir/sources.list" \
    -o Dir::Etc::SourceParts="$dir/sources.list.d" \
    -o Dir::Etc::Preferences="$dir/preferences" \
    -o Dir::Etc::PreferencesParts="$dir/preferences.d" \
    -o Dir::State="$dir/state" \
    -o Dir::State::Status="$dir/state/status" \
    -o Dir::Cache="$dir/cache" \
    -o APT::Architecture=arm64 \
    -o APT::Architectures::=arm64 \
    -o APT::Sandbox::User=root \
    -o Debug::NoLocking=true \
    "$@"
}

# The package lists are fetched again once a day, so that security updates are seen
# and a mirror that has moved on still serves what the lists name.
setup_private_apt() {
  local dir="$third_party/apt"
  if [[ -n "$(find "$dir/updated" -mmin -1440 2>/dev/null)" ]]; then return; fi
  say "private apt source list for arm64 ($dir)"
  mkdir -p "$dir/sources.list.d" "$dir/preferences.d" "$dir/state/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/state/status"
  : >"$dir/preferences"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  local mirror=${QUORVANE_DEBIAN_MIRROR:-http://deb.debian.org}
  {
    for kind in deb deb-src; do
      echo "$kind [arch=arm64 signed-by=$key] $mirror/debian bookworm main"
      echo "$kind [arch=arm64 signed-by=$key] $mirror/debian bookworm-updates main"
      echo "$kind [arch=arm64 signed-by=$key] $mirror/debian-security bookworm-security main"
    done
  } >"$dir/sources.list"
  private_apt apt-get update -qq >&2
  touch "$dir/updated"
}

# Every package that `packages` need at run time, themselves included. Virtual names
# are dropped, and so are the alternatives that Debian does not install by default
# (elogind's libsystemd stand-in) and the packages that hold no library.
runtime_closure() {
  private_apt apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$@" | grep -E '^[a-z0-9]' |
    grep -vxE 'libelogind0|sysvinit-utils|lsb-base' | sort -u
}

# Downloads the packages (cached) and unpacks them into the sysroot.
unpack_packages() {
  local debs="$third_party/debs"
  mkdir -p "$debs"
  local missing=()
  for p in "$@"; do
    compgen -G "$debs/${p}_*_arm64.deb" >/dev/null || compgen -G "$debs/${p}_*_all.deb" >/dev/null || missing+=("$p")
  done
  if ((${#missing[@]})); then
    say "downloading ${#missing[@]} arm64 packages"
    (cd "$debs" && private_apt apt-get download -qq "${missing[@]}" >&2)
  fi
  for p in "$@"; do
    for deb in "$debs/${p}"_*_arm64.deb "$debs/${p}"_*_all.deb; do
      [[ -f "$deb" ]] && dpkg-deb -x "$deb" "$sysroot"
    done
  done
}

# The sysroot: static archives for the release, libraries for the tests, runtimes for
# qemu. Development links to shared objects of the libraries the release carries are
# removed, so that only their archives can be found.
setup_sysroot() {
  local wanted="${static_packages[*]} | ${test_packages[*]} | ${runtime_packages[*]}"
  if [[ -f "$sysroot/.complete" && "$(cat "$sysroot/.complete")" == "$wanted" ]]; then return; fi
  setup_private_apt
  say "arm64 sysroot ($sysroot)"
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  mapfile -t runtime < <(runtime_closure "${runtime_packages[@]}")
  unpack_packages "${static_packages[@]}" "${test_packages[@]}" "${runtime[@]}" ca-certificates
  local lib="$sysroot/usr/lib/$triplet"
  for name in ssl crypto freetype png png16 z brotlidec brotlicommon brotlienc qrcodegencpp fmt; do
    rm -f "$lib/lib$name.so"
  done
  # Links into /lib that point at absolute paths would leave the sysroot.
  find "$sysroot" -type l -lname '/*' | while read -r link; do
    ln -sfn "$sysroot$(readlink "$link")" "$link"
  done
  echo "$wanted" >"$sysroot/.complete"
}

# Debian's source package of `name`, unpacked with Debian's patches applied, in
# $third_party/src; prints the folder.
debian_source() {
  local name=$1
  local dir="$third_party/src/$name"
  if [[ ! -f "$dir/.unpacked" ]]; then
    setup_private_apt
    rm -rf "$dir"
    mkdir -p "$dir"
    # The newest version first; a mirror whose lists run ahead of its files gets the
    # next one.
    local version got=
    for version in $(private_apt apt-cache madison "$name" | awk -F'|' '/Sources/ {gsub(/ /, "", $2); print $2}' | sort -rV); do
      rm -f "$dir"/*
      if (cd "$dir" && private_apt apt-get source -qq --download-only "$name=$version" >&2); then
        got=$version
        break
      fi
    done
    [[ -n "$got" ]] || die "no source package of $name could be fetched"
    (cd "$dir" && dpkg-source -x ./*.dsc tree >&2) || die "the source package of $name did not unpack"
    touch "$dir/.unpacked"
  fi
  echo "$dir/tree"
}

# The x86_64 release links this machine's own static archives (Debian ships them),
# except libcurl, built as for arm64 into a prefix of its own.
amd64_static="$third_party/static-amd64"

# libcurl for HTTP and HTTPS over OpenSSL, and nothing else: no compression, no IDN,
# no PSL, no HTTP/2, no GSSAPI or LDAP, so the static archive needs only OpenSSL.
# ARCH is arm64 (into the sysroot) or amd64 (into $amd64_static, for this machine).
build_curl() {
  local arch=${1:-arm64}
  local installed configure_env=() target=()
  if [[ "$arch" == arm64 ]]; then
    installed="$sysroot/usr/local/lib/libcurl.a"
    configure_env=(CC="$triplet-gcc" CPPFLAGS="-I$sysroot/usr/include -I$sysroot/usr/include/$triplet"
      LDFLAGS="-L$sysroot/usr/lib/$triplet")
    target=(--host="$triplet" --prefix=/usr/local --with-openssl="$sysroot/usr")
  else
    installed="$amd64_static/lib/libcurl.a"
    configure_env=(CC=gcc)
    target=(--prefix="$amd64_static" --with-openssl=/usr)
  fi
  if [[ -f "$installed" ]]; then return; fi
  local src
  src=$(debian_source curl)
  say "building libcurl for $arch from $(basename "$(dirname "$src")")/$(ls "$(dirname "$src")"/*.dsc | xargs -n1 basename)"
  local build="$third_party/build/curl-$arch"
  local destdir=
  [[ "$arch" == arm64 ]] && destdir="$sysroot"
  rm -rf "$build"
  mkdir -p "$build"
  (
    cd "$src"
    # As Debian's rules do for the OpenSSL flavour: the last two patches of the series
    # turn the tree into the GnuTLS and NSS flavours, so they come off again; then the
    # build files are made anew, since security patches also touch configure.ac.
    if [[ ! -f .openssl-flavour ]]; then
      for patch in $(grep -v "^#" debian/patches/series | tail -n 2 | tac); do
        patch -R -p1 -s <"debian/patches/$patch" >&2
      done
      autoreconf -fi >"$build/autoreconf.log" 2>&1 || { tail -30 "$build/autoreconf.log" >&2; exit 1; }
      touch .openssl-flavour
    fi
    cd "$build"
    env "${configure_env[@]}" CFLAGS="-O2 -ffunction-sections -fdata-sections" PKG_CONFIG=false \
      "$src/configure" "${target[@]}" --disable-shared --enable-static \
      --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
      --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-docs \
      --disable-ntlm --disable-ntlm-wb --disable-unix-sockets --disable-alt-svc --disable-hsts \
      --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
      --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche --without-msh3 \
      --without-libssh2 --without-libssh --without-librtmp --without-gssapi --without-libgsasl \
      --without-ca-bundle --without-ca-path --without-ca-fallback \
      >"$build/configure.log" 2>&1 || { tail -30 "$build/configure.log" >&2; exit 1; }
    make -C lib -j"$jobs" >"$build/make.log" 2>&1 || { tail -30 "$build/make.log" >&2; exit 1; }
    make -C lib install DESTDIR="$destdir" >/dev/null
    make -C include install DESTDIR="$destdir" >/dev/null
    make install-pkgconfigDATA DESTDIR="$destdir" >/dev/null
  ) || die "libcurl for $arch did not build (logs in $build)"
}

# expat, built so that its hash salt comes from getrandom: Debian's archive was built
# against glibc 2.36 and takes arc4random_buf, which the handheld's 2.35 lacks.
build_expat() {
  if [[ -f "$sysroot/usr/local/lib/libexpat.a" ]]; then return; fi
  local src
  src=$(debian_source expat)
  say "building expat for arm64"
  local build="$third_party/build/expat"
  rm -rf "$build"
  mkdir -p "$build"
  (
    # Configured with autotools, as Debian builds it (its patches expect that).
    cd "$src/expat"
    [[ -f .configured ]] || { autoreconf -fi >"$build/autoreconf.log" 2>&1 && touch .configured; } ||
      { tail -30 "$build/autoreconf.log" >&2; exit 1; }
    cd "$build"
    CC=$triplet-gcc CFLAGS="-O2 -ffunction-sections -fdata-sections" \
      "$src/expat/configure" --host=$triplet --prefix=/usr/local --disable-shared --enable-static \
      --without-docbook --without-xmlwf --without-examples --without-tests \
      >"$build/configure.log" 2>&1 || { tail -30 "$build/configure.log" >&2; exit 1; }
    # configure finds arc4random in the cross compiler's glibc; without it expat takes
    # getrandom (glibc 2.25).
    sed -i -E 's|^#define (HAVE_ARC4RANDOM(_BUF)?) 1$|#undef \1|' expat_config.h
    ! grep -q '^#define HAVE_ARC4RANDOM' expat_config.h || exit 1
    make -j"$jobs" >"$build/make.log" 2>&1 || { tail -30 "$build/make.log" >&2; exit 1; }
    make install DESTDIR="$sysroot" >/dev/null
  ) || die "expat did not build (logs in $build)"
}

# The CA certificates of Debian's ca-certificates, as one PEM bundle, for a device
# that has none of its own.
ca_bundle() {
  local out="$third_party/ca-bundle.pem"
  if [[ ! -s "$out" ]]; then
    find "$sysroot/usr/share/ca-certificates/mozilla" -name '*.crt' -print0 | sort -z |
      xargs -0 cat >"$out.tmp"
    grep -q 'BEGIN CERTIFICATE' "$out.tmp" || die "no certificates in Debian's ca-certificates"
    mv "$out.tmp" "$out"
  fi
  echo "$out"
}

prepare_cross() {
  "$root/scripts/setup.sh" g++-aarch64-linux-gnu qemu-user qemu-user-binfmt dpkg-dev zip unzip bc \
    autoconf automake libtool file openssl python3
  setup_sysroot
  build_curl arm64
  build_expat
}

# What the static x86_64 release needs besides this machine's own archives (the
# sources come through the same private apt source list).
prepare_amd64_static() {
  "$root/scripts/setup.sh" dpkg-dev autoconf automake libtool file
  build_curl amd64
}

# Lets arm64 programs start other arm64 programs under qemu (a test runs the program it
# tests; the daemon re-executes itself after an update): the kernel's binfmt_misc hands
# them to qemu-aarch64 (Debian's qemu-user-binfmt), which finds their loader and
# libraries in the sysroot through QEMU_LD_PREFIX.
enable_arm64_binfmt() {
  "$root/scripts/setup.sh" qemu-user-binfmt
  local dir=/proc/sys/fs/binfmt_misc
  if [[ ! -f "$dir/register" ]]; then
    mount -t binfmt_misc binfmt_misc "$dir" || die "cannot mount binfmt_misc: arm64 programs cannot start each other"
  fi
  if [[ ! -f "$dir/qemu-aarch64" ]]; then
    /lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-aarch64.conf ||
      die "cannot register qemu-aarch64 with binfmt_misc"
  fi
  grep -qx enabled "$dir/qemu-aarch64" || die "qemu-aarch64 is registered with binfmt_misc but disabled"
  export QEMU_LD_PREFIX="$sysroot"
}
