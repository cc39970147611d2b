# Helpers of the package tests (sourced): named checks, and dpkg that waits while another installation
# holds its lock.
fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; echo "ok - $what"; }
dpkg_() {
  local out
  for _ in $(seq 120); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    grep -q 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
    sleep 5
  done
  echo "$out" >&2; return 1
}
# The package's dpkg status, empty when dpkg knows nothing of it.
status_of() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }
mode() { stat -c '%a %U:%G' "$1"; }
