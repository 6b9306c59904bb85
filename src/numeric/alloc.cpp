// Index-bounded arrays: the reports of an index outside an array's bounds and of a refused
// allocation, and the check of storage sized by a user's counts.
#include "numeric/alloc.h"

#include <unistd.h>

namespace alloc_detail {
void index_fault(long i, long lo, long hi) {
  nrerror(strformat("index %ld outside the array bounds [%ld..%ld]", i, lo, hi));
}

void allocation_failure(const char* what) { fatal(std::string("allocation failure ") + what); }
}  // namespace alloc_detail

double physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

void check_storage(const std::string& command, const std::string& what, double bytes) {
  const double memory = physical_memory();
  if (memory > 0 && !(bytes <= memory))
    fatal(strformat("in %s, %s needs %.3g GB of memory, more than the %.3g GB the machine has", command.c_str(),
                    what.c_str(), bytes / 1e9, memory / 1e9));
}
