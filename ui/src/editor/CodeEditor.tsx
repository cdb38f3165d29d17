import Editor from "@monaco-editor/react";
import type { OnMount } from "@monaco-editor/react";
import { useCallback, useMemo, useRef, useState } from "react";
import "./monaco";
import { compactEditorOptions } from "./options";

// Heights in CSS pixels between which an editor follows the height of its text;
// beyond the upper one it scrolls.
export interface GrowingHeight {
  min: number;
  max: number;
}

export interface CodeEditorProps {
  language: "javascript" | "json";
  // Either a fixed height or one that follows the text.
  height?: string;
  grow?: GrowingHeight;
  // The text the editor starts with; later changes of it are not taken over.
  defaultValue?: string;
  // A text the editor always shows (for read-only viewers).
  value?: string;
  readOnly?: boolean;
  onChange?: (text: string) => void;
}

// Every editor shows a horizontal scrollbar while a line is wider than the
// editor, so that the end of a wide value or script can be reached without a
// cursor: lines are not wrapped, which would change how code reads.
const SCROLLING_OPTIONS = {
  scrollbar: { ...compactEditorOptions.scrollbar, horizontal: "auto" as const },
};

// A growing editor also shows its vertical scrollbar once its text is taller than
// it may grow, and leaves no room below the last line: that room would count as
// text and make the editor grow without end. Its height includes the horizontal
// scrollbar while that shows, so the scrollbar never covers the last line.
const GROWING_OPTIONS = {
  scrollbar: { ...SCROLLING_OPTIONS.scrollbar, vertical: "auto" as const },
  scrollBeyondLastLine: false,
};

export default function CodeEditor({
  language,
  height,
  grow,
  defaultValue,
  value,
  readOnly,
  onChange,
}: CodeEditorProps) {
  // The editor component re-subscribes and re-applies its options whenever these
  // change identity; keep both stable across renders.
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const handleChange = useCallback((text: string | undefined) => onChangeRef.current?.(text ?? ""), []);
  const growing = grow !== undefined;
  const options = useMemo(
    () => ({
      ...compactEditorOptions,
      ...(growing ? GROWING_OPTIONS : SCROLLING_OPTIONS),
      automaticLayout: true,
      readOnly: readOnly ?? false,
    }),
    [readOnly, growing],
  );

  const [textHeight, setTextHeight] = useState<number | null>(null);
  const handleMount = useCallback<OnMount>(
    (editor) => {
      if (!growing) return;
      const follow = () => setTextHeight(editor.getContentHeight());
      editor.onDidContentSizeChange(follow);
      follow();
    },
    [growing],
  );
  const shownHeight = grow
    ? `${Math.min(grow.max, Math.max(grow.min, textHeight ?? grow.min))}px`
    : height;

  return (
    <Editor
      height={shownHeight}
      language={language}
      theme="light"
      defaultValue={defaultValue}
      value={value}
      loading="Loading..."
      options={options}
      onChange={handleChange}
      onMount={handleMount}
    />
  );
}
