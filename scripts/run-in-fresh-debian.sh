#!/usr/bin/env bash
# Runs a command on a fresh clone of the current commit inside a brand-new minimal Debian 12 root
# (debootstrap --variant=minbase bookworm), as on a new user's machine: a package that the build
# or the tests need and the install script does not list makes the run fail.
#
#   ./scripts/run-in-fresh-debian.sh                          # the test command, ./scripts/run-tests.sh
#   ./scripts/run-in-fresh-debian.sh ./scripts/run-service.sh --help
#
# Only committed work is run. The pristine root is made once from this machine's apt source and kept
# in /var/tmp/quenmark-bookworm-base (FRESH_BASE); every run works on a throwaway copy. JOBS (default:
# the number of CPUs) is passed on. Where the root cannot be made or entered (not root, no package
# source, no private mount namespace as inside a plain chroot), it says so in one line and runs the
# command here directly.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
if [ "$#" -eq 0 ]; then
  set -- ./scripts/run-tests.sh
fi
export JOBS=${JOBS:-$(nproc)}

run_directly() {
  local why=$1
  shift
  echo "== no fresh Debian 12 root ($why): running $* here directly"
  exec "$@"
}

# The first Debian archive this machine installs from (deb822 or one-line form).
debian_mirror() {
  { awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' /etc/apt/sources.list.d/*.sources 2>/dev/null
    awk '$1 == "deb" {print ($2 ~ /^\[/ ? $3 : $2)}' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  } | grep -E '/debian/?$' | head -n 1
}

[ "$(id -u)" -eq 0 ] || run_directly "not root" "$@"
# The root is entered from a mount namespace whose mounts do not reach this machine; where none can be
# made (inside a plain chroot, whose / is no mount point), say so before spending minutes on the root.
if ! propagation_error=$(unshare --mount --propagation slave -- true 2>&1); then
  run_directly "no private mount namespace here: ${propagation_error//$'\n'/ }" "$@"
fi
mirror=$(debian_mirror || true)
[ -n "$mirror" ] || run_directly "no Debian package source in /etc/apt" "$@"
command -v debootstrap >/dev/null ||
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null; } ||
  run_directly "debootstrap cannot be installed" "$@"

base=${FRESH_BASE:-/var/tmp/quenmark-bookworm-base}
if [ ! -f "$base/.complete" ]; then
  echo "== making a minimal Debian 12 root in $base from $mirror"
  rm -rf --one-file-system "$base"
  if ! debootstrap --variant=minbase bookworm "$base" "$mirror" >"$base.log" 2>&1; then
    rm -rf --one-file-system "$base"
    run_directly "debootstrap failed, see $base.log" "$@"
  fi
  touch "$base/.complete"
fi

work=$(mktemp -d /var/tmp/quenmark-fresh-XXXXXX)
cleanup() {
  # The mounts live in a private mount namespace and end with it; never delete through one that remains.
  if grep -q " $work/" /proc/mounts; then
    echo "== mounts remain below $work; not removing it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
cp -a "$base/." "$work/"
cp /etc/resolv.conf "$work/etc/resolv.conf"
git clone -q "$repo" "$work/root/project"

echo "== fresh Debian 12 root, fresh clone of $(git rev-parse --short HEAD), JOBS=$JOBS: $*"
start=$(date +%s)
set +e
# In a mount namespace of its own, /proc, /sys and /dev are bound in as slaves: nothing mounted
# inside reaches this machine, and everything goes when the command ends.
unshare --mount --propagation slave -- bash -euo pipefail -c '
  work=$1; shift
  for m in proc sys dev; do
    mount --rbind "/$m" "$work/$m"
    mount --make-rslave "$work/$m"
  done
  exec chroot "$work" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM="${TERM:-dumb}" LANG=C.UTF-8 JOBS="$JOBS" CI=true bash -c "cd /root/project && exec \"\$@\"" _ "$@"
' _ "$work" "$@"
rc=$?
set -e
echo "== exit code $rc after $(( $(date +%s) - start )) s"
exit $rc
