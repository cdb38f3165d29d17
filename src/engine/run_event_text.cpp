#include "engine/run_event_text.h"

namespace fenmarlo {

// A length of the body taken on the writer's thread, plus the suffix. The body
// is shared with the writer, which keeps appending past that length.
class RunEventText::Snapshot final : public PayloadSource {
public:
    Snapshot(std::shared_ptr<const Text> text, std::size_t length) : m_text(std::move(text)), m_length(length) {}

    std::size_t size() const override { return m_length + m_text->suffix.size(); }

    void append_pieces(std::vector<std::string_view>& out) const override
    {
        m_text->body.append_pieces(m_length, out);
        out.emplace_back(m_text->suffix);
    }

private:
    std::shared_ptr<const Text> m_text;
    std::size_t m_length;
};

RunEventText::RunEventText(const Run& run)
{
    // Split the writer's own output at the empty value list, so the frame stays
    // exactly what Run::to_json_text writes.
    Run frame{.id = run.id, .flow_id = run.flow_id, .created_at = run.created_at, .edge_values = {}, .error = {}};
    std::string empty = frame.to_json_text();
    constexpr std::string_view list_key = "\"edge_values\":[";
    auto at = empty.rfind(list_key);
    auto list_end = at + list_key.size();
    m_text->body.append(std::string_view(empty).substr(0, list_end));
    m_text->suffix = empty.substr(list_end);
    for (const auto& value : run.edge_values)
        append(value);
}

void RunEventText::append(const EdgeValue& value)
{
    m_value_text.clear();
    if (m_has_values)
        m_value_text += ',';
    m_has_values = true;
    value.append_json_text(m_value_text);
    m_text->body.append(m_value_text);
}

EventPayload RunEventText::snapshot() const
{
    return EventPayload(std::make_shared<Snapshot>(m_text, m_text->body.size()));
}

} // namespace fenmarlo
