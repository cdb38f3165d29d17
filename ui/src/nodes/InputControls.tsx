// Controls shared by the input rows of the script and tool nodes.
import CodeEditor from "../editor/CodeEditor";
import type { InputBinding } from "../types";

export function TypeSelect({ value, onChange }: { value: string; onChange: (type: string) => void }) {
  return (
    <select
      className="border border-gray-300 rounded-md p-1 text-sm"
      value={value}
      onChange={(event) => onChange(event.target.value)}
    >
      <option value="take_value">Take Value</option>
      <option value="json_literal">JSON Literal</option>
    </select>
  );
}

// One line high (1.5rem); a literal wider than the editor gets a scrollbar under
// its line, and one of several lines grows the editor up to 7.5rem.
const LITERAL_HEIGHT = { min: 24, max: 120 };

// Starts with the element's literal and reports every change; an element
// switched to a literal has no `literalValue` until this editor changes once.
export function LiteralEditor({ input, onChange }: { input: InputBinding; onChange: (text: string) => void }) {
  return (
    <div className="min-w-40 border border-gray-300 rounded-md" data-testid="literal-editor">
      <CodeEditor language="json" grow={LITERAL_HEIGHT} defaultValue={input.literalValue ?? ""} onChange={onChange} />
    </div>
  );
}
