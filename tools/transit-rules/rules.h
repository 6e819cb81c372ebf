#pragma once

#include "chain.h"
#include "findings.h"
#include "sync_plan.h"
#include "taps.h"
#include "virsh_batch.h"

// The pure parts of vux-transit-rules: which taps the running VMs have, what the
// accounting chain holds, what a sync must change and what a check finds. Nothing here
// runs a program or touches the host.
