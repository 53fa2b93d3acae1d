# The subsystem folders of src/, lowest first; cmd/ comes above them all and tests/ above cmd/.
# The layering check ranks targets by it, and `make test` builds and tests the lower ones first.
set(CADREM_SUBSYSTEMS core crypto platform peer pairing screen records diagnostics session chat
    transfer terminal orchestration desktop)
