# The bridge contract shell/bridge.json, read once for the whole build: the
# desktop shell's web view and the engine's launcher take their names from it,
# so they cannot drift apart.
set(bridge_contract_file "${PROJECT_SOURCE_DIR}/shell/bridge.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${bridge_contract_file}")
file(READ "${bridge_contract_file}" bridge_contract_json)

# contract_text(out key): the contract's text at |key|, refused when it holds
# characters a generated header or command line should not see.
function(contract_text out key)
  string(JSON value GET "${bridge_contract_json}" ${key})
  if(NOT value MATCHES "^[A-Za-z0-9_:/.\\-]+$")
    message(FATAL_ERROR "bridge.json: '${key}' holds characters the shell does not expect: ${value}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The user guide both the panel and the launcher open in the browser: only a
# fixed https address is taken.
contract_text(BRIDGE_GUIDE_URL guide_url)
if(NOT BRIDGE_GUIDE_URL MATCHES "^https://")
  message(FATAL_ERROR "bridge.json: guide_url must be a plain https address, not '${BRIDGE_GUIDE_URL}'")
endif()
