#!/usr/bin/env bash
# Finds, or builds, what the VM tests boot: Debian 12's own kernel
# (linux-image-amd64), a busybox initramfs that loads the disk and file
# system modules and mounts the root, and a small Debian root file system
# image with udev, libinput's tools, weston with XWayland, X.Org, GTK 3 for
# tovancal's on-screen mode and mbexpad, and evemu for a keyboard. Prints the folder that holds
# vmlinuz, initrd.img and root.img.
#
# Everything in it is a download: it is kept under /var/tmp/tovan-vm
# (TOVAN_VM_CACHE), keyed by the versions apt offers of its packages and by
# this script, and built again when either changes. Building needs root
# (debootstrap, chroot) and Debian's package registry; the image is made with
# mke2fs -d, without a loop mount. Where it can be neither found nor built,
# says why and exits 77 (1 in CI). The project's own programs never go into
# the image: each run brings its build on a disk of its own.
set -euo pipefail

packages=(udev kmod libinput-tools weston wev xwayland
          xserver-xorg-core xserver-xorg-input-libinput xserver-xorg-video-dummy
          xinput xdotool x11-xserver-utils busybox-static libgtk-3-0 evemu-tools
          libstdc++6 libx11-6 libx11-xcb1 libxcb1 libxcb-xtest0 libxtst6 libasan8 libubsan1)
# The kernel's modules the initramfs loads to mount the root and the run
# disk, and those the tests load (uinput, evdev, the virtio GPU for
# weston's DRM backend); what a module needs comes with it.
boot_modules=(virtio_pci virtio_blk crc32c_generic ext4)
root_modules=(uinput evdev virtio_gpu)

cache=${TOVAN_VM_CACHE:-/var/tmp/tovan-vm}
# CI installs everything: there, what is missing is a failure.
skip() {
    echo "vm image: $*" >&2
    [ "${CI:-}" != true ] || exit 1
    exit 77
}

versions=$(LC_ALL=C apt-cache policy linux-image-amd64 "${packages[@]}" 2>/dev/null |
    awk '/^[^ ]/ { name = $1 } /Candidate:/ { print name, $2 }')
for p in linux-image-amd64 "${packages[@]}"; do
    grep -q "^$p: [^(]" <<< "$versions" ||
        skip "apt offers no $p here (apt-get update, on Debian 12, fetches the package lists)"
done
key=$( (echo "$versions"; cat "$0") | sha256sum | cut -c1-16)
image=$cache/$key
# A use is marked on the image's folder: what no run used for a week goes.
found() {
    touch "$image" 2> /dev/null || true
    echo "$image"
    exit 0
}
[ ! -f "$image/root.img" ] || found

[ "$(id -u)" -eq 0 ] || skip "no image for these package versions at $image, and building one needs root"
for tool in debootstrap mke2fs cpio dpkg-deb qemu-system-x86_64; do
    command -v "$tool" > /dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done

mkdir -p "$cache"
exec 9> "$cache/lock"
flock 9    # another run may be building the same image: wait for it
[ ! -f "$image/root.img" ] || found

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
log=$work/log
echo "vm image: building $image (log: $log)" >&2
started=$(date +%s)
fail() {
    tail -n 30 "$log" >&2
    echo "vm image: $*" >&2
    exit 1
}

debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian > "$log" 2>&1 ||
    fail "debootstrap could not make the root from deb.debian.org"

# Inside a mount namespace of its own: the chroot's /proc goes with it.
unshare -m --propagation private bash -s "$root" "${packages[@]}" >> "$log" 2>&1 << 'EOF' ||
set -euo pipefail
root=$1
shift
mount -t proc proc "$root/proc"
cat > "$root/etc/apt/sources.list" << 'SOURCES'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
export DEBIAN_FRONTEND=noninteractive
chroot "$root" apt-get update
chroot "$root" apt-get install -y --no-install-recommends "$@"
# The kernel is unpacked aside, and the root gets only the modules
# it needs: no initramfs generator runs, and the root stays small.
kernel=$(chroot "$root" apt-cache depends linux-image-amd64 |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
chroot "$root" sh -c "cd /tmp && apt-get download $kernel"
chroot "$root" apt-get clean
rm -rf "$root"/var/lib/apt/lists/* "$root"/usr/share/doc "$root"/usr/share/man \
    "$root"/usr/share/locale "$root/usr/sbin/policy-rc.d"
umount "$root/proc"
EOF
    fail "the packages could not be installed in the root"

# The package leaves the list of what each module needs to its installer:
# depmod makes it, in the root.
kernel=$root/tmp/kernel
dpkg-deb -x "$root"/tmp/linux-image-*.deb "$kernel"
kver=$(ls "$kernel/lib/modules")
moddir=$kernel/lib/modules/$kver
chroot "$root" depmod -b /tmp/kernel "$kver" >> "$log" 2>&1 || fail "depmod failed"

# Prints the files of these modules, each after those it needs, once;
# fails on a module the kernel has not.
module_files() {
    local m path deps i f
    declare -A seen=()
    for m in "$@"; do
        grep -q "/${m//_/[_-]}\.ko" "$moddir/modules.builtin" && continue
        path=$(grep -oE "^[^:]*/${m//_/[_-]}\.ko(\.[a-z]+)?:" "$moddir/modules.dep") || return 1
        path=${path%:}
        # modprobe loads what a module needs from the end of its list.
        read -ra deps <<< "$(grep "^$path:" "$moddir/modules.dep" | cut -d: -f2)"
        for ((i = ${#deps[@]} - 1; i >= -1; i--)); do
            [ $i -ge 0 ] && f=${deps[i]} || f=$path
            [ -n "${seen[$f]:-}" ] || echo "$f"
            seen[$f]=1
        done
    done
}
root_files=$(module_files "${root_modules[@]}") || fail "kernel $kver lacks one of ${root_modules[*]}"
boot_files=$(module_files "${boot_modules[@]}") || fail "kernel $kver lacks one of ${boot_modules[*]}"

mkdir -p "$root/lib/modules/$kver"
for f in $root_files; do
    install -D -m 644 "$moddir/$f" "$root/lib/modules/$kver/$f"
done
cp "$moddir"/modules.builtin* "$moddir"/modules.order "$root/lib/modules/$kver/"
chroot "$root" depmod "$kver" >> "$log" 2>&1 || fail "depmod failed"

initrd=$work/initrd
mkdir -p "$initrd"/{bin,dev,proc,sys,root,modules}
cp "$root/bin/busybox" "$initrd/bin/busybox"
for f in $boot_files; do
    cp "$moddir/$f" "$initrd/modules/"
    echo "${f##*/}" >> "$initrd/modules/order"
done
cat > "$initrd/init" << 'EOF'
#!/bin/busybox sh
# Loads the disk and file system modules, mounts the root (/dev/vda) and the
# run's own disk (/dev/vdb, at /vm), and starts the run's /vm/init.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "initramfs: $m not loaded"; done
for _ in $(seq 500); do [ -b /dev/vda ] && [ -b /dev/vdb ] && break; sleep 0.01; done
if mount -t ext4 /dev/vda /root && mkdir -p /root/vm && mount -t ext4 -o ro /dev/vdb /root/vm; then
    umount /proc /sys
    mount --move /dev /root/dev
    exec switch_root /root /vm/init
fi
echo "initramfs: cannot mount the disks"
echo o > /proc/sysrq-trigger
EOF
chmod 755 "$initrd/init"

out=$work/out
mkdir "$out"
cp "$kernel/boot/vmlinuz-$kver" "$out/vmlinuz"
rm -rf "$kernel" "$root"/tmp/linux-image-*.deb
(cd "$initrd" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out/initrd.img"
size=$(du -sm "$root" | cut -f1)
mke2fs -q -F -t ext4 -L root -d "$root" "$out/root.img" "$((size + size / 4 + 64))M" >> "$log" 2>&1 ||
    fail "mke2fs could not make the root image"
{
    echo "kernel $kver"
    echo "$versions"
} > "$out/versions"
chmod -R a+rX "$out"
mv "$out" "$image"
# Images of other package versions (another apt configuration may still
# use one) and builds that were killed.
find "$cache" -mindepth 1 -maxdepth 1 -type d -mtime +7 -exec rm -rf {} +
echo "vm image: built in $(($(date +%s) - started)) s" >&2
echo "$image"
