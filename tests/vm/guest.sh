#!/bin/bash
# Runs in the guest, as root, with the host's bash: each case of the share
# in turn. A case's disk is made here (only this kernel has the jfs and
# vfat drivers to fill it), tolvane-image from the build tree switches it,
# and what happened is written to the share for the host to judge:
#
#   out/NAME/status, stdout, stderr   of the tolvane-image run
#   out/NAME/left                     mounts, processes, loop devices, files
#                                     the run left ("" when none)
#   out/NAME/part-N/                  partition N's files, read back through
#                                     a read-only mount of a raw copy
#   out/NAME/identical                "yes" when the image kept every byte
#   out/NAME/base                     "kept" when a backing file kept its bytes
#   out/NAME/dmesg                    the kernel's messages of the run
#   out/NAME/uptime, run.uptime       the guest's uptime at the case's (the
#                                     run's) start and end
#   out/NAME/done                     written last: the case ran to its end
#
#   guest.sh SHARE BUILD
# The case NAME is described by SHARE/cases/NAME/case (fs=, layout=, user=,
# args=, opts= for before the image, modules= to load first, device=disk or
# partition to give it as a block device), with its Tolvane.INA beside it;
# SHARE/tree is the volume's files, SHARE/hpfs-head the first sectors of an
# HPFS volume. SHARE/cases/order lists the cases.
share=$1 build=$2
export PATH=/usr/sbin:/usr/bin LC_ALL=C TZ=UTC
tool=$build/tolvane-image

modprobe -a fuse loop || echo "guest: cannot load fuse and loop" >&2
dmesg -c >"$share/boot.dmesg" 2>&1
# No udev here: the node must be usable by a user's FUSE mounts, as udev
# makes it.
chmod 666 /dev/fuse

# Partitions are at these sectors; each layout names the ones it uses.
mib=2048

make_fs() { # fs device label
    case $1 in
    jfs) mkfs.jfs -q -O -L "$3" "$2" >/dev/null ;;
    vfat) mkfs.fat -F "$fat_bits" -s 1 -n "$3" "$2" >/dev/null ;;
    hpfs)
        dd if=/dev/zero of="$2" bs=1M count=1 status=none conv=notrunc
        dd if="$share/hpfs-head" of="$2" status=none conv=notrunc
        ;;
    esac
}

# Makes partition (start, sectors) of the raw disk a file system and fills
# it with the tree, through a loop device of that range.
fill() { # raw start sectors fs label
    local dev
    dev=$(losetup -f --show -o $(($2 * 512)) --sizelimit $(($3 * 512)) -- "$1") || return 1
    make_fs "$4" "$dev" "$5" || { losetup -d "$dev"; return 1; }
    if [ "$4" != hpfs ]; then
        mkdir -p /tmp/fill
        if ! { mount -t "$4" -- "$dev" /tmp/fill && cp -r -- "$share/tree/." /tmp/fill/ && umount /tmp/fill; }; then
            umount /tmp/fill 2>/dev/null
            losetup -d "$dev"
            return 1
        fi
    fi
    losetup -d "$dev"
}

# The partition type of a file system on an MBR disk: FAT16, JFS as ArcaOS
# installs it, HPFS.
mbr_type() { case $1 in vfat) echo 6 ;; jfs) echo 35 ;; hpfs) echo 7 ;; esac; }

# Makes the case's disk in $dir: sets image (what tolvane-image is given),
# raw, and parts, the partitions to read back, as "number start sectors".
make_disk() {
    local t
    t=$(mbr_type "$fs")
    fat_bits=16
    raw=$dir/disk.raw
    truncate -s 80M "$raw"
    case $layout in
    primary | overlay | superblock)
        printf 'label: dos\nstart=%s, size=%s, type=%s\n' $mib $((32 * mib)) "$t" | sfdisk -q "$raw"
        parts=("1 $mib $((32 * mib))")
        ;;
    bootmgr)
        # Boot Manager's own partition, then the OS/2 volume as a logical
        # partition in an extended one.
        printf 'label: dos\nstart=%s, size=%s, type=a\nstart=%s, size=%s, type=5\nstart=%s, size=%s, type=%s\n' \
            $mib $mib $((2 * mib)) $((34 * mib)) $((3 * mib)) $((32 * mib)) "$t" | sfdisk -q "$raw"
        parts=("5 $((3 * mib)) $((32 * mib))")
        ;;
    linuxlogical)
        # As bootmgr, with a Linux logical partition before the OS/2 one,
        # which is FAT32 where it is FAT.
        [ "$fs" = vfat ] && fat_bits=32 t=c
        {
            echo 'label: dos'
            printf 'start=%s, size=%s, type=%s\n' $mib $mib a $((2 * mib)) $((60 * mib)) 5 \
                $((3 * mib)) $((8 * mib)) 83 $((12 * mib)) $((40 * mib)) "$t"
        } | sfdisk -q "$raw"
        parts=("6 $((12 * mib)) $((40 * mib))")
        ;;
    gpt)
        case $fs in
        vfat) t=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 ;;
        *) t=0FC63DAF-8483-4772-8E79-3D69D8477DE4 ;;
        esac
        printf 'label: gpt\nstart=%s, size=%s, type=%s\n' $mib $((32 * mib)) "$t" | sfdisk -q "$raw"
        parts=("1 $mib $((32 * mib))")
        ;;
    two)
        printf 'label: dos\nstart=%s, size=%s, type=%s\nstart=%s, size=%s, type=%s\n' \
            $mib $((32 * mib)) "$t" $((33 * mib)) $((32 * mib)) "$t" | sfdisk -q "$raw"
        parts=("1 $mib $((32 * mib))" "2 $((33 * mib)) $((32 * mib))")
        ;;
    *)
        echo "guest: no layout $layout" >&2
        return 1
        ;;
    esac
    local p number start sectors
    for p in "${parts[@]}"; do
        read -r number start sectors <<<"$p"
        fill "$raw" "$start" "$sectors" "$fs" "OS2VOL$number" || return 1
    done
    image=$raw
    if [ "$layout" = overlay ]; then
        # A snapshot over its base image, as virtual machine managers make them.
        qemu-img convert -O qcow2 "$raw" "$dir/base.qcow2" &&
            qemu-img create -q -f qcow2 -b "$dir/base.qcow2" -F qcow2 "$dir/overlay.qcow2" || return 1
        rm -f -- "$raw"
        image=$dir/overlay.qcow2
    fi
}

# What the run left behind, one line each.
leftovers() {
    local p cmd
    grep -F -e "$tmpdir" -e "$work" /proc/mounts | sed 's/^/mount: /'
    grep -E ' (fuse[^ ]*|vfat|jfs|hpfs) ' /proc/mounts | sed 's/^/mount: /'
    for p in /proc/[0-9]*; do
        cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)
        case $cmd in *qemu-storage-daemon* | *fusefat* | *"$tool"* | *"$build/tolvane "*) echo "process ${p#/proc/}: $cmd" ;; esac
    done
    losetup -a | grep -vF "${own_loop:-/dev/none}:" | sed 's/^/loop device: /'
    [ -d "$tmpdir" ] && find "$tmpdir" -mindepth 1 -maxdepth 1 -printf 'in TMPDIR: %f\n'
    { [ -e "$work/C:" ] || [ -L "$work/C:" ]; } && echo "C: in the working directory"
}

# Copies each partition's files out of a raw copy of the image, mounted
# read-only through a loop device: another way in than the run's own.
read_back() {
    local p number start sectors dev copy=/tmp/readback.raw
    qemu-img convert -O raw -- "$image" "$copy" || return 1
    for p in "${parts[@]}"; do
        read -r number start sectors <<<"$p"
        dev=$(losetup -r -f --show -o $((start * 512)) --sizelimit $((sectors * 512)) -- "$copy") || return 1
        mkdir -p /tmp/rb "$out/part-$number"
        if mount -r -t "$fs" -- "$dev" /tmp/rb; then
            cp -r -- /tmp/rb/. "$out/part-$number/"
            umount /tmp/rb
        else
            echo "cannot mount partition $number read-only to read it back" >"$out/part-$number.unreadable"
        fi
        losetup -d "$dev"
    done
    rm -f -- "$copy"
}

run_case() {
    local name=$1 fs='' layout='' user=root args='' opts='' modules='' device='' image raw parts=() dir work tmpdir out before
    out=$share/out/$name
    mkdir -p "$out"
    # shellcheck disable=SC1090
    . "$share/cases/$name/case"
    dir=/tmp/disk.$name work=/tmp/work.$name tmpdir=/tmp/tmp.$name
    mkdir -p "$dir" "$work" "$tmpdir"
    if ! make_disk; then
        echo "guest: cannot make the disk of $name" >"$out/setup-failed"
        return
    fi
    local own_loop=
    if [ -n "$device" ]; then
        # The disk as a block device, the whole of it or its partition, as
        # a dual-boot disk or an LVM volume is.
        own_loop=$(losetup -f --show -P -- "$raw") || {
            echo "guest: cannot attach the disk of $name" >"$out/setup-failed"
            return
        }
        image=$own_loop
        [ "$device" = partition ] && image=${own_loop}p${parts[0]%% *}
    fi
    cp -- "$share/cases/$name/Tolvane.INA" "$work/"
    before=$(sha256sum <"$image")
    local base_before=
    [ -f "$dir/base.qcow2" ] && base_before=$(sha256sum <"$dir/base.qcow2")

    # shellcheck disable=SC2086
    [ -z "$modules" ] || modprobe -a $modules
    local -a as=() env=(TMPDIR="$tmpdir")
    if [ "$user" != root ]; then
        # A user's login session, with its runtime directory.
        mkdir -p /run/user && mkdir -m 700 /run/user/65534
        chown -R 65534:65534 "$dir" "$work" "$tmpdir" /run/user/65534
        as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        env+=(XDG_RUNTIME_DIR=/run/user/65534)
    fi
    dmesg -c >"$out/setup.dmesg" 2>&1
    local run_begun
    run_begun=$(cut -d' ' -f1 /proc/uptime)
    # shellcheck disable=SC2086
    (cd "$work" && exec env "${env[@]}" timeout 300 "${as[@]}" "$tool" $opts "$image" $args) \
        </dev/null >"$out/stdout" 2>"$out/stderr"
    echo $? >"$out/status"
    echo "$run_begun $(cut -d' ' -f1 /proc/uptime)" >"$out/run.uptime"
    leftovers >"$out/left" 2>&1
    dmesg -c >"$out/dmesg" 2>&1

    [ "$(sha256sum <"$image")" = "$before" ] && echo yes >"$out/identical" || echo no >"$out/identical"
    if [ -n "$own_loop" ]; then
        losetup -d "$own_loop"
        image=$raw
    fi
    if [ -n "$base_before" ]; then
        [ "$(sha256sum <"$dir/base.qcow2")" = "$base_before" ] && echo kept >"$out/base" || echo changed >"$out/base"
    fi
    [ "$fs" = hpfs ] || read_back || echo "guest: cannot read $name back" >"$out/readback-failed"
    rm -rf -- "$dir" "$work" "$tmpdir"
    echo "done" >"$out/done"
}

start=$(cut -d' ' -f1 /proc/uptime)
while read -r name; do
    [ -n "$name" ] || continue
    begun=$(cut -d' ' -f1 /proc/uptime)
    run_case "$name"
    echo "$begun $(cut -d' ' -f1 /proc/uptime)" >"$share/out/$name/uptime"
done <"$share/cases/order"
echo "$start $(cut -d' ' -f1 /proc/uptime)" >"$share/out/uptime"
