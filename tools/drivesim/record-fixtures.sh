#!/usr/bin/env bash
# Records the simulator's output into tests/fixtures/<tool>/*.txt for the
# parser tests, and copies the relevant real transcripts next to them.
#   tools/drivesim/record-fixtures.sh [BUILD_DIR] [REAL_OUTPUT_DIR]
# Every recorded file starts with one comment line naming the command; the
# rest is the tool's standard output and standard error as one stream, bytes
# unchanged (CR and backspace redraws included).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
real=${2:-/work/shared/real-output}
fixtures=$PWD/tests/fixtures
sim=$PWD/$build/bin/sim
[ -x "$sim/drivesim" ] || { echo "build the simulator first ($sim/drivesim missing)"; exit 1; }

work=/tmp/dravnel-fixtures
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
export DRAVNEL_SIM_DIR=$work/state DRAVNEL_SIM_SPEED=0 LC_ALL=C PATH=$sim:$PATH
unset MKISOFS DRAVNEL_SIM_MKISOFS
cd "$work"

# record TOOL/NAME COMMAND...: runs the command, keeps what it printed.
record() {
    local target=$fixtures/$1.txt
    shift
    mkdir -p "$(dirname "$target")"
    { echo "# Recorded from the drive simulator (tools/drivesim): $*"; "$@" 2>&1 || true; } >"$target"
}
ctl() { drivesimctl "$@" >/dev/null; }

# Inputs: a small image, a 3 MB data file, 5 s of CD audio, a data directory.
ctl create sr0
ctl create sr1 --writes CD-R,CD-RW
ctl create hdc --dev ATAPI:0,0,0
ctl insert sr1 CD-ROM --written --volid FIXTURES
cp state/dev/sr1 image.iso
ctl remove-medium sr1
head -c 3146728 /dev/urandom >big.bin
# 5 s of CD audio as a WAV file: RIFF header, 44100 Hz, 2 channels, 16 bits
{
    printf 'RIFF\x74\x75\x0d\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00'
    printf '\x44\xac\x00\x00\x10\xb1\x02\x00\x04\x00\x10\x00data\x50\x75\x0d\x00'
    head -c 882000 /dev/urandom
} >track.wav
mkdir -p data more
echo hello >data/hello.txt
head -c 12000000 /dev/urandom >data/large.bin
echo second >more/second.txt
mkisofs -quiet -R -o data.iso data
N0=$work/state/dev/sr0
N1=$work/state/dev/sr1
W="dev=0,0,0 gracetime=2 -tao speed=8 -v"

# cdrecord: identity and options
record cdrecord/version cdrecord -version
record cdrecord/wodim-version wodim -version
record cdrecord/help cdrecord -help
record cdrecord/blank-help cdrecord dev=0,0,0 blank=help
record cdrecord/scanbus cdrecord -scanbus
record cdrecord/scanbus-atapi cdrecord dev=ATAPI -scanbus
record cdrecord/inq cdrecord dev=0,0,0 -inq
record cdrecord/prcap-dvd-writer cdrecord dev=0,0,0 -prcap
record cdrecord/prcap-cd-writer cdrecord dev=0,1,0 -prcap
record cdrecord/no-such-target cdrecord dev=4,4,4 -inq

# cdrecord -inq -V: unit and tray
record cdrecord/tur-no-medium-tray-closed cdrecord dev=0,0,0 -inq -V
ctl open sr0
record cdrecord/tur-no-medium-tray-open cdrecord dev=0,0,0 -inq -V
ctl insert sr0 CD-R
record cdrecord/tur-ready cdrecord dev=0,0,0 -inq -V
ctl fault sr0 becoming-ready
record cdrecord/tur-becoming-ready cdrecord dev=0,0,0 -inq -V
ctl fault sr0 no-such-device
record cdrecord/tur-no-such-device cdrecord dev=0,0,0 -inq -V

# cdrecord: disc queries and writes
record cdrecord/atip-cdr cdrecord dev=0,0,0 -atip
record cdrecord/toc-blank cdrecord dev=0,0,0 -toc
record cdrecord/msinfo-blank cdrecord dev=0,0,0 -msinfo
record cdrecord/write-data-multi cdrecord $W -multi -data data.iso
record cdrecord/msinfo-appendable cdrecord dev=0,0,0 -msinfo
mkisofs -quiet -R -C "$(cdrecord dev=0,0,0 -msinfo)" -M 0,0,0 -o s2.iso more 2>/dev/null
record cdrecord/write-second-session cdrecord $W -multi -data s2.iso
record cdrecord/toc-two-sessions cdrecord dev=0,0,0 -toc
record cdrecord/write-last-session cdrecord $W -data image.iso
record cdrecord/msinfo-closed cdrecord dev=0,0,0 -msinfo
record cdrecord/write-closed-disc cdrecord $W -data image.iso
ctl insert sr0 CD-R
head -c $((300 * 2048)) /dev/urandom >stdin.bin
record cdrecord/write-stdin-tsize sh -c "cdrecord dev=0,0,0 gracetime=2 -tao speed=8 -v tsize=300s -waiti padsize=212s -data - <stdin.bin"
ctl insert sr0 CD-R
record cdrecord/write-no-mode cdrecord dev=0,0,0 gracetime=2 -v image.iso
ctl insert sr0 CD-R
record cdrecord/write-dummy cdrecord $W -dummy -data big.bin
record cdrecord/write-audio cdrecord dev=0,0,0 gracetime=2 -dao speed=8 -v -pad track.wav track.wav
ctl insert sr0 CD-R
ctl fault sr0 pca
record cdrecord/write-power-calibration-error cdrecord $W -multi -data big.bin
ctl fault sr0 may-not-fit
record cdrecord/write-may-not-fit cdrecord $W -multi -data big.bin
ctl insert sr0 CD-R --capacity 1000
record cdrecord/write-does-not-fit cdrecord $W -data big.bin
ctl insert sr0 CD-R
ctl fault sr0 sense-error
record cdrecord/write-sense-error cdrecord $W -multi -data big.bin
ctl insert sr0 CD-R
ctl fault sr0 no-such-device
record cdrecord/write-no-such-device cdrecord $W -multi -data big.bin
ctl fault sr0 silent-fixation
record cdrecord/write-silent-fixation cdrecord $W -multi -data big.bin
ctl remove-medium sr0
record cdrecord/write-no-disc cdrecord $W -data image.iso
ctl insert sr0 CD-RW
record cdrecord/atip-cdrw cdrecord dev=0,0,0 -atip
cdrecord $W -multi -data image.iso >/dev/null 2>&1
record cdrecord/blank-fast cdrecord dev=0,0,0 blank=fast gracetime=2 speed=4 -v
record cdrecord/blank-all cdrecord dev=0,0,0 blank=all gracetime=2
ctl insert sr0 CD-R
record cdrecord/blank-cdr-fails cdrecord dev=0,0,0 blank=fast gracetime=2
ctl insert sr1 CD-ROM --image image.iso
record cdrecord/copy-isosize cdrecord $W -isosize "$N1"

# readcd
record readcd/read-to-file readcd dev=0,1,0 speed=8 sectors=0-172 f=read.iso
record readcd/read-past-end readcd dev=0,1,0 sectors=0-174 f=read.iso
ctl remove-medium sr1
record readcd/no-disc readcd dev=0,1,0 f=read.iso

# cdrdao
ctl insert sr1 CD-ROM --image big.bin
ctl insert sr0 CD-R
COPY="copy -n --on-the-fly --source-driver generic-mmc-raw --driver generic-mmc --speed 8 -v 2 --source-device 0,1,0 --device 0,0,0"
record cdrdao/copy cdrdao $COPY
record cdrdao/copy-target-not-blank cdrdao $COPY
ctl insert sr0 CD-R
record cdrdao/copy-simulate cdrdao copy --simulate -n --source-device 0,1,0 --device 0,0,0
ctl fault sr0 sense-error
record cdrdao/copy-sense-error cdrdao $COPY

# growisofs
record growisofs/version growisofs -version
ctl insert sr0 DVD+RW
record growisofs/write-image-dvdplusrw growisofs -Z "$N0=big.bin" -use-the-force-luke=notray -speed=4
record growisofs/rewrite-image-dvdplusrw growisofs -Z "$N0=image.iso" -use-the-force-luke=notray
record growisofs/append-session-dvdplusrw growisofs -M "$N0" -use-the-force-luke=notray -R more
record growisofs/blank-zeros growisofs -Z "$N0=/dev/zero" -use-the-force-luke
ctl fault sr0 sense-error
record growisofs/write-sense-error growisofs -Z "$N0=big.bin" -use-the-force-luke=notray
ctl fault sr0 busy
record growisofs/busy growisofs -Z "$N0=big.bin" -use-the-force-luke=notray
record growisofs/dry-run growisofs -dry-run -Z "$N0=big.bin"
ctl insert sr0 DVD+R
record growisofs/append-to-blank growisofs -M "$N0" -use-the-force-luke=notray -R more
record growisofs/write-data-session-dvdplusr growisofs -Z "$N0" -use-the-force-luke=notray -speed=8 -R -J -gui -verbose data
record growisofs/append-session-dvdplusr growisofs -M "$N0" -use-the-force-luke=notray -R -J more
ctl insert sr0 DVD-R
record growisofs/write-image-dvdr-reload growisofs -Z "$N0=big.bin"
ctl insert sr0 DVD+R --capacity 100
record growisofs/no-space growisofs -Z "$N0=big.bin"
ctl insert sr0 CD-R
record growisofs/cd-in-drive growisofs -Z "$N0=image.iso"
ctl remove-medium sr0
record growisofs/no-disc growisofs -Z "$N0=image.iso"

# dvd+rw-format and dvd+rw-mediainfo
ctl insert sr0 DVD+RW
record dvd+rw-mediainfo/dvdplusrw-blank dvd+rw-mediainfo "$N0"
record dvd+rw-format/format-dvdplusrw dvd+rw-format "$N0"
record dvd+rw-format/already-formatted dvd+rw-format "$N0"
record dvd+rw-mediainfo/dvdplusrw-formatted dvd+rw-mediainfo "$N0"
ctl insert sr0 DVD-RW
record dvd+rw-mediainfo/dvdrw-blank dvd+rw-mediainfo "$N0"
record dvd+rw-format/format-dvdrw dvd+rw-format -force "$N0"
record dvd+rw-mediainfo/dvdrw-restricted-overwrite dvd+rw-mediainfo "$N0"
record dvd+rw-format/blank-dvdrw dvd+rw-format -blank "$N0"
ctl insert sr0 DVD+R
record dvd+rw-mediainfo/dvdplusr-blank dvd+rw-mediainfo "$N0"
growisofs -Z "$N0=image.iso" >/dev/null 2>&1
record dvd+rw-mediainfo/dvdplusr-appendable dvd+rw-mediainfo "$N0"
ctl insert sr0 DVD-R --image big.bin
record dvd+rw-mediainfo/dvdr-written dvd+rw-mediainfo "$N0"
ctl insert sr0 DVD+R_DL
record dvd+rw-mediainfo/dvdplusr-dl-blank dvd+rw-mediainfo "$N0"
ctl remove-medium sr0
record dvd+rw-mediainfo/no-disc dvd+rw-mediainfo "$N0"

# the verify program's simulation
ctl insert sr0 CD-R --written --preparer "Key: abc, Dravnel Elite 2.6.92"
record Dvlverify/read-iso-header Dvlverify-dummy -readISOHeader 0 "$N0"
ctl insert sr0 CD-ROM --image big.bin
record Dvlverify/verify-image Dvlverify-dummy maxSpeed=8 big.bin "$N0"
record Dvlverify/verify-image-differs Dvlverify-dummy image.iso "$N0"
ctl insert sr0 CD-R
cdrecord dev=0,0,0 gracetime=0 -tao -data data.iso >/dev/null 2>&1
echo changed >data/hello.txt
echo extra >data/extra.txt
record Dvlverify/verify-directory-errors Dvlverify-dummy data "$N0"
ctl remove-medium sr0
record Dvlverify/no-disc Dvlverify-dummy data "$N0"

# The wodim profile (Debian's cdrecord) and readom.
ctl profile wodim
record cdrecord/wodim-profile-version cdrecord -version
record cdrecord/wodim-profile-blank-help cdrecord dev=0,0,0 blank=help
record cdrecord/wodim-profile-no-such-target cdrecord dev=9,9,9 -toc
record cdrecord/wodim-profile-inq cdrecord dev=0,0,0 -inq
record cdrecord/wodim-profile-prcap cdrecord dev=0,0,0 -prcap
record cdrecord/wodim-profile-scanbus cdrecord -scanbus
ctl insert sr0 CD-R
record cdrecord/wodim-profile-write-multi-nofix cdrecord $W -multi -nofix driveropts=burnfree big.bin
record cdrecord/wodim-profile-fix cdrecord dev=0,0,0 -fix -multi
record cdrecord/wodim-profile-toc cdrecord dev=0,0,0 -toc
ctl insert sr0 DVD+R
record cdrecord/wodim-profile-write-dvd cdrecord $W driveropts=burnfree -tsize=3146728 big.bin
ctl remove-medium sr0
ctl profile cdrtools
record readcd/readom-version readom -version
record readcd/readom-help readom -help
record readcd/readom-no-such-target readom dev=9,9,9 f=-

# Output of the real programs installed on this machine (no drive attached):
# the exit status, then each line with the stream it came on.
record_installed() {
    local target=$fixtures/installed/$1.txt PATH=/usr/sbin:/usr/bin:/sbin:/bin
    shift
    command -v "$1" >/dev/null || { echo "$1 not installed ($target skipped)"; return; }
    mkdir -p "$(dirname "$target")"
    local status=0
    "$@" >out.txt 2>err.txt </dev/null || status=$?
    {
        echo "# Recorded from the installed program: $*"
        echo "# status: $status"
        sed 's/^/out: /' out.txt
        sed 's/^/err: /' err.txt
    } >"$target"
}
record_installed wodim-version wodim -version
record_installed wodim-help wodim -help
record_installed wodim-blank-help wodim blank=help
record_installed wodim-open-failure wodim dev=0,0,0 -toc
record_installed wodim-open-failure-atapi wodim dev=ATAPI:0,0,0 -toc
record_installed wodim-open-failure-path wodim dev=/dev/sr0 -toc
record_installed readom-version readom -version
record_installed readom-help readom -help
record_installed readom-open-failure readom dev=/dev/sr0 f=-
record_installed cdrdao-open-failure cdrdao copy --device 0,0,0
record_installed growisofs-version growisofs -version
record_installed growisofs-open-failure-image growisofs -Z /dev/sr0=/etc/hostname
record_installed growisofs-open-failure growisofs -Z /dev/sr0 -R /etc/hostname
record_installed dvd+rw-format-usage dvd+rw-format
record_installed dvd+rw-format-open-failure dvd+rw-format /dev/sr0
record_installed dvd+rw-mediainfo-usage dvd+rw-mediainfo
record_installed dvd+rw-mediainfo-open-failure dvd+rw-mediainfo /dev/sr0

# Real transcripts: the lines of tools whose output the parsers read.
copy_real() {
    local source=$real/$1 target=$fixtures/$2.txt
    [ -f "$source" ] || { echo "missing $source (skipped)"; return; }
    mkdir -p "$(dirname "$target")"
    { echo "# Real output, copied from real-output/$1 (its own header follows)"; cat "$source"; } >"$target"
}
copy_real cdrecord-scanbus-prodvd.txt cdrecord/real-scanbus-prodvd
copy_real cdrecord-prcap.txt cdrecord/real-prcap
copy_real cdrecord-tur-no-medium.txt cdrecord/real-tur-no-medium
copy_real cdrecord-toc.txt cdrecord/real-toc
copy_real cdrecord-msinfo-errors.txt cdrecord/real-msinfo-errors
copy_real wodim-write-verbose-k3blog.txt cdrecord/real-write-verbose-wodim-k3blog
copy_real cdrecord-write-sense-error.txt cdrecord/real-write-sense-error
copy_real cdrecord-power-calibration-error.txt cdrecord/real-power-calibration-error
copy_real cdrecord-may-not-fit.txt cdrecord/real-may-not-fit
copy_real cdrecord-blank-all.txt cdrecord/real-blank-all
copy_real growisofs-write-dvdr-stall.txt growisofs/real-write-dvdr-stall
copy_real growisofs-multisession-dvdplusr.txt growisofs/real-multisession-dvdplusr
copy_real growisofs-error-unable-to-open64.txt growisofs/real-unable-to-open64
copy_real growisofs-errors-misc.txt growisofs/real-errors-misc
copy_real growisofs-version.txt growisofs/real-version
copy_real dvd+rw-mediainfo-dvdplusrw-blank.txt dvd+rw-mediainfo/real-dvdplusrw-blank
copy_real dvd+rw-mediainfo-dvdr-written.txt dvd+rw-mediainfo/real-dvdr-written
copy_real dvd+rw-format-dvdplusrw.txt dvd+rw-format/real-format-dvdplusrw
copy_real cdrdao-write-medium-error-k3blog.txt cdrdao/real-write-medium-error-k3blog
copy_real cdrdao-read-cd-data-tracks.txt cdrdao/real-read-cd-data-tracks
copy_real readom-read-success.txt readcd/real-readom-read-success
copy_real genisoimage-gui-progress-k3blog.txt mkisofs/real-gui-progress-k3blog
copy_real wodim-tur-no-medium.txt cdrecord/real-tur-no-medium-wodim
copy_real wodim-write-verbose.txt cdrecord/real-write-verbose-wodim-1.1.11
copy_real wodim-prcap.txt cdrecord/real-prcap-wodim
copy_real wodim-write-dvdplusr-sao-pca-error-k3blog.txt cdrecord/real-write-dvdplusr-wodim-k3blog
copy_real readom-read-error-audio-cd.txt readcd/real-readom-read-error-audio-cd
copy_real growisofs-write-error-brasero-log.txt growisofs/real-write-error-brasero-log
copy_real growisofs-write-dvdplusrw-2005.txt growisofs/real-write-dvdplusrw-2005
copy_real growisofs-write-dvdr-k3blog.txt growisofs/real-write-dvdr-k3blog
copy_real growisofs-write-dvdr-dao-k3blog.txt growisofs/real-write-dvdr-dao-k3blog
copy_real dvd+rw-mediainfo-dvdplusr-dl-blank.txt dvd+rw-mediainfo/real-dvdplusr-dl-blank
copy_real dvd+rw-mediainfo-dvdplusr-blank-and-appendable.txt dvd+rw-mediainfo/real-dvdplusr-blank-and-appendable
echo "fixtures written to $fixtures"
