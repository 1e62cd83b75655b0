# A request the board refuses (recorded with the output request failing). $QEVACTL is the
# qevactl to run.
"$QEVACTL" --json do set 1 1; echo "exit $?"
