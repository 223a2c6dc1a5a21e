/*
 * Keeps a per-thread pointer to a second start's argument list; SecondStartScope sets it and
 * restores the previous value on destruction, so scopes can nest. The rest forwards the
 * data-folder lookup and task spawning to core services.
 */
#include "kelvane/core/app.hpp"

#include "kelvane/core/settings.hpp"
#include "kelvane/core/tasks.hpp"

namespace kelvane {

namespace {
thread_local const std::vector<std::string>* t_second_start = nullptr;
}

SecondStartScope::SecondStartScope(const std::vector<std::string>& argv)
    : previous_(t_second_start)
{
    // Only the address is stored, so argv must outlive the scope.
    t_second_start = &argv;
}

SecondStartScope::~SecondStartScope() { t_second_start = previous_; }

const std::vector<std::string>* SecondStartScope::current() { return t_second_start; }

std::optional<std::filesystem::path> App::resolve_app_data_dir() const { return resolve_data_dir(info().identifier); }

void App::spawn(std::function<void()> task) { TaskPool::shared().spawn(std::move(task)); }

} // namespace kelvane
