# A walk through qevactl's commands on whatever board answers; each command's exit code follows
# its output, so the script itself ends well and a replay compares everything. $QEVACTL is the
# qevactl to run.
step() { "$QEVACTL" "$@"; echo "exit $?"; }
step --json info
step --json di
step --json do set 1 1
step --json do write 0x5
step --json config di
step --json config do 1 0x81
step --json filter 0 30 20
step --json pulse 0 10 20 30 40
step --json pulse-count 0 1 5
step --json diag 2
step --json counter 0 start
step --json counter
step --json alarm
step --json wdt 50
step --json cmd '$01M'
step --json ai
step --json ai 2
step --json ai range 1 3
step --json ai enable 0x7f
step --json ai filter set 1 4
step --json ai burnout --detect 1
step --json ai integration 0xa0
step --json ai filter scan
