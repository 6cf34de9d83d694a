// No processor-time table: the host build charges bus cycles only. The measuring tool links
// it, so that its own host runs never depend on a table it made.
#include "platform/host/work_costs.h"

namespace host_work {

const WorkCost WORK_COSTS[] = {{START, 0, START, 0, 0}};
const size_t WORK_COST_COUNT = 0;

}  // namespace host_work
