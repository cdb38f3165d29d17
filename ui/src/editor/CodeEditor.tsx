import Editor from "@monaco-editor/react";
import { useCallback, useMemo, useRef } from "react";
import "./monaco";
import { compactEditorOptions } from "./options";

export interface CodeEditorProps {
  language: "javascript" | "json";
  height: string;
  // The text the editor starts with; later changes of it are not taken over.
  defaultValue?: string;
  // A text the editor always shows (for read-only viewers).
  value?: string;
  readOnly?: boolean;
  onChange?: (text: string) => void;
}

export default function CodeEditor({ language, height, defaultValue, value, readOnly, onChange }: CodeEditorProps) {
  // The editor component re-subscribes and re-applies its options whenever these
  // change identity; keep both stable across renders.
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const handleChange = useCallback((text: string | undefined) => onChangeRef.current?.(text ?? ""), []);
  const options = useMemo(
    () => ({ ...compactEditorOptions, automaticLayout: true, readOnly: readOnly ?? false }),
    [readOnly],
  );
  return (
    <Editor
      height={height}
      language={language}
      theme="light"
      defaultValue={defaultValue}
      value={value}
      loading="Loading..."
      options={options}
      onChange={handleChange}
    />
  );
}
