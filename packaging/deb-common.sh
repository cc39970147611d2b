# Shared by the package builders (sourced, from the repository's top folder).

# The project's version from CMakeLists.txt, and this machine's Debian architecture.
deb_version() {
  local v
  v=$(sed -n 's/^project(korvelin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  [ -n "$v" ] || { echo "no version in CMakeLists.txt" >&2; return 1; }
  echo "$v"
}
deb_arch() { dpkg --print-architecture; }

# deb_shlibs WORK PACKAGE BINARY: the library dependencies of BINARY (a path below WORK) as dpkg-shlibdeps
# finds them; it wants a debian/control beside it.
deb_shlibs() {
  mkdir -p "$1/debian"
  printf 'Source: korvelin\n\nPackage: %s\nArchitecture: any\n' "$2" > "$1/debian/control"
  (cd "$1" && dpkg-shlibdeps -O "$3" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
}

# deb_build ROOT OUT NAME: the package of ROOT (with its DEBIAN/control) as OUT/NAME, files owned by root.
deb_build() {
  mkdir -p "$2"
  dpkg-deb --root-owner-group -Zxz --build "$1" "$2/$3" >/dev/null
  echo "$2/$3"
}

# deb_begin PACKAGE FOLDER "$@": the start both builders share. Reads --binary PATH and --out DIR from the
# builder's arguments; without --binary it builds the program first (the "linux" CMake preset, only the
# PACKAGE target, found in build/linux/src/FOLDER). Sets version, arch, out, work (a folder removed on exit),
# root (the package's tree below it, the stripped program already at /usr/bin/PACKAGE) and doc (the package's
# documentation folder).
deb_begin() {
  local package=$1 folder=$2 binary=""
  shift 2
  out="build/deb"
  while [ $# -gt 0 ]; do
    case "$1" in
      --binary) binary="$2"; shift 2 ;;
      --out) out="$2"; shift 2 ;;
      *) echo "usage: $0 [--binary PATH] [--out DIR]" >&2; exit 2 ;;
    esac
  done
  if [ -z "$binary" ]; then
    cmake --preset linux >/dev/null
    cmake --build build/linux --target "$package" -j"${KORVELIN_JOBS:-2}"
    binary="build/linux/src/$folder/$package"
  fi
  version=$(deb_version)
  arch=$(deb_arch)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  root="$work/root"
  umask 022
  install -D -m 0755 "$binary" "$root/usr/bin/$package"
  strip --strip-unneeded "$root/usr/bin/$package"
  doc="$root/usr/share/doc/$package"
}

# deb_control PACKAGE DEPENDS: writes root's DEBIAN/control, the package's description read from stdin (its
# summary line, then the long text indented by one space).
deb_control() {
  local size
  mkdir -p "$root/DEBIAN"
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  {
    cat <<CONTROL
Package: $1
Version: $version
Architecture: $arch
Maintainer: Korvelin developers <dev@korvelin.net>
Installed-Size: $size
Depends: $2
Section: net
Priority: optional
Homepage: https://korvelin.net/
CONTROL
    printf 'Description: '
    cat
  } > "$root/DEBIAN/control"
}
