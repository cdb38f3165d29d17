#include "run_event_text.h"

namespace fenmarlo {

RunEventText::RunEventText(const Run& run)
{
    // Split the writer's own output at the empty value list, so the frame stays
    // exactly what Run::to_json_text writes.
    Run frame{.id = run.id, .flow_id = run.flow_id, .created_at = run.created_at, .edge_values = {}};
    std::string empty = frame.to_json_text();
    constexpr std::string_view list_key = "\"edge_values\":[";
    auto at = empty.rfind(list_key);
    auto list_end = at + list_key.size();
    m_text = empty.substr(0, list_end);
    m_suffix = empty.substr(list_end);
    for (const auto& value : run.edge_values)
        append_value(value);
    m_text += m_suffix;
}

void RunEventText::append(const EdgeValue& value)
{
    m_text.resize(m_text.size() - m_suffix.size());
    append_value(value);
    m_text += m_suffix;
}

void RunEventText::append_value(const EdgeValue& value)
{
    if (m_has_values)
        m_text += ',';
    m_has_values = true;
    value.append_json_text(m_text);
}

} // namespace fenmarlo
