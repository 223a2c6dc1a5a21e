/*
 * Forwards App's data-folder lookup to resolve_data_dir with the app's identifier, and its
 * background work to the shared TaskPool.
 */
#include "kelvane/core/app.hpp"

#include "kelvane/core/settings.hpp"
#include "kelvane/core/tasks.hpp"

namespace kelvane {

std::optional<std::filesystem::path> App::resolve_app_data_dir() const { return resolve_data_dir(info().identifier); }

void App::spawn(std::function<void()> task) { TaskPool::shared().spawn(std::move(task)); }

} // namespace kelvane
