// Monaco cannot run in jsdom; tests draw this text area in place of each code
// editor. Like the real editor it takes `defaultValue` only when it is made.
import type { CodeEditorProps } from "../editor/CodeEditor";

export default function CodeEditorStub({ language, defaultValue, value, readOnly, onChange }: CodeEditorProps) {
  return (
    <textarea
      data-testid={`code-editor-${language}`}
      readOnly={readOnly}
      {...(value !== undefined ? { value } : { defaultValue })}
      onChange={(event) => onChange?.(event.target.value)}
    />
  );
}
