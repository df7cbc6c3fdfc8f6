#!/usr/bin/env bash
# Runs a command in which every 32-bit x86 program runs through qemu-i386
# (Debian's qemu-user, installed without qemu-user-binfmt, which would
# register it for the whole machine), on a machine whose kernel refuses
# such programs itself. Nothing is registered for the machine: the command runs
# in a private user and mount namespace with a binfmt_misc of its own, and
# its processes preload emulated_i386_shim.so (the preloader's job and
# per-thread segments for 32-bit Wine, see that file), built here once per
# folder.
#
#   emulated_i386.sh probe            exit 0 if this works here, else say why
#   emulated_i386.sh run CMD ARGS...  run CMD so
#
# KAVTEL_EMULATION_DIR names the folder for the built shim (default: a
# folder under the system's temporary folder, per user).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
qemu=/usr/bin/qemu-i386
shim_dir="$(realpath -m "${KAVTEL_EMULATION_DIR:-${TMPDIR:-/tmp}/kavtel-emulated-i386-$(id -u)}")"

# ELF header of an i386 executable or shared object (as Debian's qemu-user
# registers it), and flag F: qemu is opened now, so it is found from inside
# any later mount namespace too.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

build_shim() {
  local lib flag out
  for pair in "lib/i386-linux-gnu:-m32" "lib/x86_64-linux-gnu:-m64"; do
    lib=${pair%%:*} flag=${pair##*:}
    out="$shim_dir/$lib/emulated_i386_shim.so"
    if [ ! -f "$out" ] || [ "$here/emulated_i386_shim.c" -nt "$out" ]; then
      mkdir -p "$shim_dir/$lib"
      gcc "$flag" -shared -fPIC -O2 -o "$out.tmp.$$" "$here/emulated_i386_shim.c" -ldl -lpthread
      mv -f "$out.tmp.$$" "$out"
    fi
  done
}

# Inside the namespace: mount its binfmt_misc, register qemu, run the
# command with the shim preloaded (after whatever LD_PRELOAD already holds).
inside() {
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf ':kavtel-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" >/proc/sys/fs/binfmt_misc/register
  local shim="$shim_dir/\$LIB/emulated_i386_shim.so"
  export LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD }$shim"
  export KAVTEL_I386_EMULATED=1
  # Root inside is needed for the mount only: the command runs as the user
  # who called, in a namespace nested in this one (whose binfmt_misc it
  # uses), so that Wine finds the same server and prefix owner as outside.
  if [ "$outer_uid" != 0 ]; then
    exec unshare --user --map-user="$outer_uid" --map-group="$outer_gid" -- "$@"
  fi
  exec "$@"
}

case "${1:-}" in
  probe)
    [ -x "$qemu" ] || { echo "no $qemu (package qemu-user)"; exit 1; }
    command -v unshare >/dev/null || { echo "no unshare (package util-linux)"; exit 1; }
    command -v gcc >/dev/null || { echo "no gcc to build the emulation shim"; exit 1; }
    build_shim || { echo "the emulation shim did not build (gcc-multilib)"; exit 1; }
    out=$(unshare --user --map-root-user --mount --propagation private \
      bash "$0" --inside "$(id -u)" "$(id -g)" /bin/true 2>&1) || {
      echo "no private binfmt_misc in a user namespace here: $(echo "$out" | tail -n 1)"
      exit 1
    }
    ;;
  run)
    shift
    build_shim
    exec unshare --user --map-root-user --mount --propagation private \
      bash "$0" --inside "$(id -u)" "$(id -g)" "$@"
    ;;
  --inside)
    outer_uid=$2 outer_gid=$3
    shift 3
    inside "$@"
    ;;
  *)
    echo "usage: $0 probe | run COMMAND [ARGS...]" >&2
    exit 2
    ;;
esac
