import type { Node, NodeProps } from "@xyflow/react";
import CodeEditor from "../editor/CodeEditor";
import type { DisplayNodeData } from "../flow/canvas";
import { HandleRow, NodeFrame, Section } from "./NodeFrame";

// At least 5rem; grows with its text up to 20rem, then scrolls.
const VIEWER_HEIGHT = { min: 80, max: 320 };

export default function DisplayNode({ data }: NodeProps<Node<DisplayNodeData>>) {
  const latest = data?.latestValue;
  return (
    <NodeFrame title="Display" wide>
      <Section>
        <HandleRow label="Input" kind="target" handleId="input" />
      </Section>
      {latest && (
        <Section>
          <div className="w-full min-h-20" data-testid="display-value">
            <CodeEditor language="json" grow={VIEWER_HEIGHT} readOnly value={JSON.stringify(latest.value, null, 2)} />
          </div>
        </Section>
      )}
    </NodeFrame>
  );
}
