"""check_layers.py on a small tree of its own: an include up a layer, one
from the library into the tests and a shared double left in tests/unit/
are each named; includes down the layers, within one, of the public
headers and of a folder's own files are not. A pure core that includes the
log, a header of the platform folder or a standard thread header, itself or
through a header it includes, is named, and so is a pure core that is
missing; the same includes outside the pure cores are not."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
import tree_check  # noqa: E402

CHECKER = os.path.join(HERE, "check_layers.py")

FILES = {
    "src/services/a.cpp": '#include "services/b.h"\n#include "platform/p.h"\n#include "kavtel/kavtel.h"\n'
                          '#include "local.h"\n#include "device/d.h"\n',
    "src/device/d.cpp": '#include "serial/s.h"\n#include "support/quiet.h"\n',
    "src/api/x.cpp": '#include "device/d.h"\n',
    "tests/unit/u.cpp": '#include "unit/double.h"\n',
    "bench/b.cpp": '#include "support/quiet.h"\n#include "unit/double.h"\n',
    # The pure cores; receive_assembler.h is missing.
    "src/device/exchange.h": '#include "device/answer_table.h"\n#include "services/protocol_log.h"\n'
                             '#include "services/state_and_log_kinds.h"\n#include <string>\n',
    "src/device/answer_table.h": '#include "device/helper.h"\n',
    "src/device/helper.h": '#include <cstdint>\n#include "services/interface_object.h"\n#include <thread>\n',
    "src/device/answer_timer.h": '#include "services/clock.h"\n#include "platform/event.h"\n',
    "src/device/frame_in_flight.h": "",
    "src/device/poll_schedule.h": '#include "device/answer_table.h"\n',
    # Not a core: it may include all of that.
    "src/device/kavtel_device.h": '#include "device/exchange.h"\n#include "services/protocol_log.h"\n#include <mutex>\n',
}
EXPECTED = [
    "src/services/a.cpp:5: device/d.h (device is above services)",
    "src/device/d.cpp:2: support/quiet.h (the library includes no tool or test)",
    "bench/b.cpp:2: unit/double.h (shared test doubles belong in tests/support/)",
    "src/device/exchange.h:2: services/protocol_log.h"
    " (a pure core includes no log, interface object, lock, thread or system)",
    "src/device/helper.h:2: services/interface_object.h"
    " (a pure core includes no log, interface object, lock, thread or system, brought into src/device/exchange.h)",
    "src/device/helper.h:3: <thread>"
    " (a pure core includes no log, interface object, lock, thread or system, brought into src/device/exchange.h)",
    "src/device/answer_timer.h:2: platform/event.h"
    " (a pure core includes no log, interface object, lock, thread or system)",
    "src/device/receive_assembler.h (a pure core the check names is missing)",
]

if __name__ == "__main__":
    sys.exit(tree_check.expect_report(CHECKER, FILES, EXPECTED))
