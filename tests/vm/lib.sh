# shellcheck shell=bash
# Sourced by the scripts that boot the test VMs on this machine
# (tests/vm/run.sh, tests/systemd/run.sh): their messages, the tiny
# initramfs images, the outer VM and the judgement of its results.
#
# The caller sets, before sourcing:
#   vm_tag   the word its messages begin with ("vm", "systemd")
#   work     its temporary folder, shared with the outer VM as "work"
# and traps EXIT to vm_cleanup.
#
# The outer VM writes into $work: "results" (one line per case, "passed" or
# "FAILED" first), "done" once every case has run, and "skipped" with the
# reason when it cannot run its cases.

readonly SKIPPED=77
vm_started=$SECONDS

say() { printf '[%s %3ds] %s\n' "$vm_tag" $((SECONDS - vm_started)) "$*"; }
die() { say "error: $*" >&2; exit 1; }
skip() { say "SKIPPED: $*"; exit "$SKIPPED"; }

outer_pid=
vm_cleanup() {
  if [[ -n $outer_pid ]] && kill -0 "$outer_pid" 2>/dev/null; then
    kill -KILL "$outer_pid"
    wait "$outer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# require_vm_tools: skips where QEMU is missing; dies without the static
# busybox that the initramfs images are made of.
require_vm_tools() {
  command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is missing (package qemu-system-x86)"
  command -v cpio >/dev/null || die "cpio is missing"
  # The initramfs has no libraries: busybox must be the static build.
  if [[ ! -x /bin/busybox ]] || ldd /bin/busybox >/dev/null 2>&1; then
    die "/bin/busybox is missing or not static (package busybox-static)"
  fi
}

# --- The initramfs images: busybox, an init script and kernel modules.

# index_modules DIR: fills `module_file` (module name -> .ko file) from a
# kernel's module folder, lib/modules/VERSION.
declare -A module_file
index_modules() {
  local file name
  module_file=()
  while IFS= read -r -d '' file; do
    name=${file##*/}
    name=${name%.ko}
    module_file[${name//-/_}]=$file
  done < <(find "$1/kernel" -name '*.ko' -print0)
  [[ ${#module_file[@]} -gt 0 ]] || die "no kernel modules in $1"
}

# The "depends=" entry of a module's .modinfo section.
module_depends() { tr '\0' '\n' < "$1" | sed -n 's/^depends=//p' | head -1; }

# add_module NAME: appends NAME to `load_order` after what it depends on.
add_module() {
  local name=$1 dep
  [[ -n ${loaded[$name]:-} ]] && return
  loaded[$name]=1
  [[ -n ${module_file[$name]:-} ]] || die "kernel module $name not found"
  for dep in $(module_depends "${module_file[$name]}" | tr ',' ' '); do
    add_module "${dep//-/_}"
  done
  load_order+=("$name")
}

# make_initramfs IMAGE INIT MODULE...: an initramfs of busybox, INIT as its
# /init, and the modules (with what they depend on) listed in /modules in
# the order to load them.
make_initramfs() {
  local image=$1 init=$2 tree name
  shift 2
  tree=$(mktemp -d "$work/initramfs.XXXXXX")
  mkdir -p "$tree/bin" "$tree/lib/modules"
  cp /bin/busybox "$tree/bin/busybox"
  cp "$init" "$tree/init"
  declare -A loaded=()
  load_order=()
  for name in "$@"; do add_module "$name"; done
  for name in "${load_order[@]}"; do
    cp "${module_file[$name]}" "$tree/lib/modules/$name.ko"
    echo "$name" >> "$tree/modules"
  done
  (cd "$tree" && find . | cpio -o -H newc --quiet) | gzip -1 > "$image"
  rm -rf "$tree"
}

# --- The outer VM.

# start_outer_vm APPEND QEMU_ARGUMENT...: boots the outer VM under TCG
# (-cpu max emulates SVM, so it can run KVM guests) from $work/vmlinuz and
# $work/outer.cpio.gz, with this machine's root read-only and $work shared
# over 9p, and APPEND on its kernel command line. Sets outer_pid.
start_outer_vm() {
  local append=$1
  shift
  qemu-system-x86_64 -accel tcg,thread=multi -cpu max \
    -nodefaults -display none -no-reboot \
    -kernel "$work/vmlinuz" -initrd "$work/outer.cpio.gz" -append "console=ttyS0 panic=-1 quiet $append" \
    -serial "file:$work/outer-console.log" \
    -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$work,mount_tag=work,security_model=none,multidevs=remap" \
    "$@" > "$work/outer-qemu.log" 2>&1 &
  outer_pid=$!
}

# Prints the result lines that the outer VM wrote since the last call.
results_shown=0
show_new_results() {
  [[ -f $work/results ]] || return 0
  local lines
  mapfile -t lines < "$work/results"
  for ((; results_shown < ${#lines[@]}; results_shown++)); do say "${lines[results_shown]}"; done
}

# wait_for_outer_vm LIMIT: shows the results as they come until the outer
# VM ends, and kills it by its PID after LIMIT seconds.
wait_for_outer_vm() {
  local limit=$1 deadline=$((SECONDS + $1))
  while kill -0 "$outer_pid" 2>/dev/null; do
    show_new_results
    if ((SECONDS >= deadline)); then
      say "the outer VM is still running after ${limit}s; killing it"
      kill -KILL "$outer_pid"
      break
    fi
    sleep 1
  done
  wait "$outer_pid" 2>/dev/null || true
  outer_pid=
  show_new_results
}

# judge_results LOG...: exits 0 when every case passed, 77 when the outer VM
# skipped, and otherwise 1 after the last lines of each LOG (relative to
# $work) that is not empty.
judge_results() {
  local failed log
  [[ -f $work/skipped ]] && skip "$(cat "$work/skipped")"
  failed=$(grep -c '^FAILED' "$work/results" 2>/dev/null || true)
  if [[ -f $work/done && -s $work/results && $failed == 0 ]]; then
    say "every case passed"
    exit 0
  fi
  [[ -f $work/done ]] || say "the run did not finish"
  for log in "$@"; do
    [[ -s $work/$log ]] || continue
    echo "----- $log (last 60 lines)"
    tail -n 60 "$work/$log"
  done
  exit 1
}
