// The body of the evaluate and condition nodes: a JavaScript expression with
// named inputs. It keeps a working copy of the node's data and writes it back
// into the node on every change.
import { useReactFlow, useUpdateNodeInternals } from "@xyflow/react";
import { useEffect, useMemo, useRef, useState } from "react";
import CodeEditor from "../editor/CodeEditor";
import { nodeWithData } from "../flow/canvas";
import type { CanvasEdge, CanvasNode, ScriptNodeData } from "../flow/canvas";
import { afterRemoval, inputHandleId, remapInputEdges } from "../flow/inputs";
import type { InputBinding } from "../types";
import { LiteralEditor, TypeSelect } from "./InputControls";
import { HandleRow, NodeFrame, NodeHandle, Section } from "./NodeFrame";

// At least 5rem; grows with the script up to 20rem, then scrolls.
const EXPRESSION_HEIGHT = { min: 80, max: 320 };

export interface ScriptNodeProps {
  id: string;
  data: ScriptNodeData | null | undefined;
  title: string;
  wide: boolean;
  outputs: { label: string; handleId: string }[];
}

// Rows carry a key of their own so that, after an element before them is
// removed, each row (and its literal editor, which only takes its first text)
// still shows its own element.
interface Row {
  key: number;
  input: InputBinding;
}

function initialInputs(data: ScriptNodeData | null | undefined): InputBinding[] {
  return Array.isArray(data?.inputs) ? data.inputs : [];
}

export default function ScriptNode({ id, data, title, wide, outputs }: ScriptNodeProps) {
  const { setNodes, setEdges } = useReactFlow<CanvasNode, CanvasEdge>();
  const updateNodeInternals = useUpdateNodeInternals();
  const [expression, setExpression] = useState(() =>
    typeof data?.expression === "string" ? data.expression : "",
  );
  const [rows, setRows] = useState<Row[]>(() => initialInputs(data).map((input, key) => ({ key, input })));
  const nextKey = useRef(rows.length);
  const inputs = useMemo(() => rows.map((row) => row.input), [rows]);

  useEffect(() => {
    setNodes((nodes) =>
      nodes.map((node) => (node.id === id ? nodeWithData(node, { expression, inputs }) : node)),
    );
  }, [id, expression, inputs, setNodes]);

  const handleIds = inputs.map((input, i) => (input.type === "take_value" ? inputHandleId(i) : "")).join(",");
  useEffect(() => updateNodeInternals(id), [id, handleIds, updateNodeInternals]);

  const update = (index: number, updates: Partial<InputBinding>) =>
    setRows((current) => current.map((row, i) => (i === index ? { ...row, input: { ...row.input, ...updates } } : row)));
  const add = () => setRows((current) => [...current, { key: nextKey.current++, input: { name: "", type: "take_value" } }]);
  const remove = (index: number) => {
    setRows((current) => current.filter((_, i) => i !== index));
    // Edges stay with their inputs: those of the removed one go, those of the
    // later ones follow them to their new handle ids.
    setEdges((edges) => remapInputEdges(edges, id, afterRemoval(index)));
  };

  return (
    <NodeFrame title={title} wide={wide}>
      <Section>
        <div className="w-full border border-gray-300 rounded-md">
          <CodeEditor language="javascript" grow={EXPRESSION_HEIGHT} defaultValue={expression} onChange={setExpression} />
        </div>
      </Section>
      <Section>
        <HandleRow label="Send" kind="target" handleId="input" />
        {rows.map(({ key, input }, index) => (
          <div key={key} className="flex items-center w-full relative gap-1" data-testid="input-row">
            {input.type === "take_value" && <NodeHandle kind="target" id={inputHandleId(index)} />}
            <input
              className="flex-1 min-w-0 border border-gray-300 rounded-md p-1 text-sm"
              placeholder="Input name"
              spellCheck={false}
              autoCorrect="off"
              value={input.name}
              onChange={(event) => update(index, { name: event.target.value })}
            />
            <TypeSelect value={input.type} onChange={(type) => update(index, { type })} />
            {input.type === "json_literal" && (
              <LiteralEditor input={input} onChange={(literalValue) => update(index, { literalValue })} />
            )}
            <button
              type="button"
              className="text-red-500 hover:text-red-700 px-1"
              title="Remove input"
              onClick={() => remove(index)}
            >
              ×
            </button>
          </div>
        ))}
        <button
          type="button"
          className="w-full bg-blue-500 hover:bg-blue-700 text-white rounded-md py-1"
          onClick={add}
        >
          Add Input
        </button>
      </Section>
      <Section>
        {outputs.map((output) => (
          <HandleRow key={output.handleId} label={output.label} kind="source" handleId={output.handleId} />
        ))}
      </Section>
    </NodeFrame>
  );
}
