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

// Starts with the element's literal and reports every change; an element
// switched to a literal has no `literalValue` until this editor changes once.
export function LiteralEditor({ input, onChange }: { input: InputBinding; onChange: (text: string) => void }) {
  return (
    <div className="min-w-40 border border-gray-300 rounded-md" data-testid="literal-editor">
      <CodeEditor language="json" height="1.5rem" defaultValue={input.literalValue ?? ""} onChange={onChange} />
    </div>
  );
}
