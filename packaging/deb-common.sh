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
