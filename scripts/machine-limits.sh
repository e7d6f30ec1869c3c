#!/usr/bin/env bash
# Prints what this process may use of the machine: "processors N" and "memory_kib N". The processors
# are those it may run on (its affinity, as nproc counts them); the memory is the kernel's MemAvailable,
# lowered to what is left under every memory limit of the control groups it runs in (a container, a
# CI slice or a systemd scope), whose kernel would kill a build that outgrows them while the machine
# still has memory free.
# --self-test checks the reading against made-up kernel files. MACHINE_LIMITS_ROOT puts the files
# read (proc/meminfo, proc/self/cgroup, sys/fs/cgroup/...) under another folder.
set -euo pipefail
fs=${MACHINE_LIMITS_ROOT:-}

if [ "${1:-}" = --self-test ]; then
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  mkdir -p "$t/proc/self" "$t/sys/fs/cgroup/memory/ci/job" "$t/sys/fs/cgroup/slice/scope"
  echo "MemAvailable:   20000000 kB" >"$t/proc/meminfo"
  expect() {
    local got
    got=$(MACHINE_LIMITS_ROOT=$t "$0" | awk '$1 == "memory_kib" { print $2 }')
    [ "$got" = "$1" ] || { echo "machine-limits self-test: $2: $got KiB, expected $1" >&2; exit 1; }
  }
  # cgroup v1: the parent's limit is the tighter one; the job's own limit is the kernel's "none".
  printf '4:memory:/ci/job\n1:cpu:/\n' >"$t/proc/self/cgroup"
  echo 9223372036854771712 >"$t/sys/fs/cgroup/memory/ci/job/memory.limit_in_bytes"
  echo 1073741824 >"$t/sys/fs/cgroup/memory/ci/job/memory.usage_in_bytes"
  echo 17179869184 >"$t/sys/fs/cgroup/memory/ci/memory.limit_in_bytes"
  echo 1073741824 >"$t/sys/fs/cgroup/memory/ci/memory.usage_in_bytes"
  expect 15728640 "a v1 parent's limit less its usage"
  # cgroup v2: "max" is no limit; a scope's own limit below the machine's free memory.
  printf '0::/slice/scope\n' >"$t/proc/self/cgroup"
  echo max >"$t/sys/fs/cgroup/slice/memory.max"
  echo 5 >"$t/sys/fs/cgroup/slice/memory.current"
  echo 8589934592 >"$t/sys/fs/cgroup/slice/scope/memory.max"
  echo 8589934592 >"$t/sys/fs/cgroup/slice/scope/memory.current"
  expect 0 "a v2 scope at its limit"
  echo 4294967296 >"$t/sys/fs/cgroup/slice/scope/memory.current"
  expect 4194304 "a v2 scope half used"
  # No group with a limit: the machine's free memory.
  printf '0::/\n' >"$t/proc/self/cgroup"
  expect 20000000 "no limit"
  exit 0
fi

available=$(awk '/^MemAvailable:/ { print $2 }' "$fs/proc/meminfo")

# Lowers $available to the room under one group's limit: $1 the limit file, $2 the usage file.
lower_to_room() {
  local limit usage room
  [ -r "$1" ] && [ -r "$2" ] || return 0
  limit=$(cat "$1")
  [ "$limit" = max ] && return 0
  usage=$(cat "$2")
  # A group without a limit shows a page-aligned maximum near 2^63.
  [ "${#limit}" -ge 19 ] && return 0
  room=$(((limit - usage) / 1024))
  [ "$room" -lt 0 ] && room=0
  [ "$room" -lt "$available" ] && available=$room
  return 0
}

# Every level from the process's own group up to the root: the limits of all of them apply.
walk_up() {
  local base=$1 path=$2 limit_file=$3 usage_file=$4
  while :; do
    lower_to_room "$base$path/$limit_file" "$base$path/$usage_file"
    [ -z "$path" ] || [ "$path" = / ] && break
    path=${path%/*}
  done
}

while IFS=: read -r _ controllers path; do
  case ",$controllers," in
    ,,) walk_up "$fs/sys/fs/cgroup" "$path" memory.max memory.current ;;
    *,memory,*) walk_up "$fs/sys/fs/cgroup/memory" "$path" memory.limit_in_bytes memory.usage_in_bytes ;;
  esac
done <"$fs/proc/self/cgroup"

echo "processors $(nproc)"
echo "memory_kib $available"
