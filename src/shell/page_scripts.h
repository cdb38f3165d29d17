#pragma once

// The scripts the shell adds to the top frame of the application's own pages, at
// document start, before any script of the page runs.

#include <string>
#include <string_view>

namespace fenmarlo::shell {

// The name of the script message handler that carries page calls. It exists
// only in the bridge's script world, where nothing but the bridge script runs,
// and that only in the top frame of the application's own content: page script,
// and any other frame, cannot post to it at all.
inline constexpr std::string_view bridge_handler_name = "fenmarlo";
inline constexpr const char* bridge_world_name = "fenmarlo-bridge";

// For the bridge's world: takes the calls that the page's world hands over (see
// page_bridge_script), posts each with the per-launch token, which lives only
// in this script's closure, takes an answer that comes in parts part by part,
// and hands the answer back.
std::string bridge_script(std::string_view token);

// For the page's world: installs window.__FENMARLO__.invoke(cmd, argsJson),
// which resolves with the answer's text or rejects with an Error whose message
// is the error's text, by way of the bridge's world. Also installs
// window.__fenmarloEventPart, which puts an event's payload together from its
// parts (see event_delivery_body).
std::string page_bridge_script();

// The link opener's click handler: a primary-button click without Meta or Alt on
// a link to another origin, opening in a new tab ("_blank") or with Ctrl or Shift
// held, opens in the system's handler if its scheme is http, https, mailto or tel.
std::string link_click_script();

// The body of the function that hands one part of an event's payload to the
// page; its arguments are `name`, `delivery` (the event's number in this
// launch), `index` (of the part, from 0), `last` (1 for the last part) and
// `part` (its text). With the last part the whole JSON text goes to the page's
// deliverer.
inline constexpr std::string_view event_delivery_body =
    "const take = window.__fenmarloEventPart;\n"
    "const payload = typeof take === 'function' ? take(delivery, index, part, last === 1) : null;\n"
    "const deliver = window.__fenmarloDeliver;\n"
    "if (payload !== null && typeof deliver === 'function') deliver(name, payload);\n";

} // namespace fenmarlo::shell
