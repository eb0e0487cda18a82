/*
 * Supplies the openers for a run's browser and page scopes, each a child of the scope passed in.
 */
#include "ladewart/environment.h"

namespace ladewart {
namespace {

ScopeAndCancel open_child(const core::Scope& parent) {
  core::Scope scope = parent.child();
  // The closure holds its own copy of the scope, to end it later.
  return {scope, [scope] { scope.end(); }};
}

}  // namespace

BrowserEnvironment make_browser_environment() {
  BrowserEnvironment environment;
  environment.open_browser_scope = [](const core::Scope& parent,
                                      const std::vector<BrowserOption>&) {
    return open_child(parent);
  };
  environment.open_page_scope = [](const core::Scope& browser_scope) {
    return open_child(browser_scope);
  };
  return environment;
}

}  // namespace ladewart
