#include "engine/cpus.hpp"
#include "methods/classic.hpp"
#include "methods/fast_backend.hpp"

namespace opt {

std::unique_ptr<Backend> make_backend(const Problem& problem) {
    if (plain_engine_from_environment()) return std::make_unique<Backend>(problem);
    return std::make_unique<FastBackend>(problem, engine::pool_threads());
}

}  // namespace opt
