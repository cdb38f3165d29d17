import { Handle, Position } from "@xyflow/react";
import type { Node, NodeProps } from "@xyflow/react";
import { useContext } from "react";
import { ipc_invoke } from "../ipc";
import { NodeFrame, Section } from "./NodeFrame";
import { RunStartedContext } from "./runStarted";

// `hasUnsavedChanges` is added when the node is drawn and never held in the
// canvas node's data (see nodeTypes).
export type ManualTriggerNodeData = { hasUnsavedChanges?: boolean } & Record<string, unknown>;

export default function ManualTriggerNode({ id, data }: NodeProps<Node<ManualTriggerNodeData>>) {
  console.log("ManualTriggerNode data:", data);
  const runStarted = useContext(RunStartedContext);

  const trigger = async () => {
    console.log("Trigger button clicked for node:", id);
    console.log("Calling create_run_from_node with node_id:", id);
    try {
      const runId = await ipc_invoke("create_run_from_node", { nodeId: id });
      console.log("Run created successfully:", runId);
      runStarted(runId);
    } catch (error) {
      console.error("Failed to create run:", error);
    }
  };

  // A run executes the stored flow, so unsaved edits would not take part in it.
  const disabled = data?.hasUnsavedChanges === true;
  return (
    <NodeFrame title="Manual Trigger">
      <Section>
        <button
          type="button"
          onClick={trigger}
          disabled={disabled}
          className={
            disabled
              ? "px-4 py-1 rounded-md bg-gray-400 text-white cursor-not-allowed"
              : "px-4 py-1 rounded-md bg-blue-500 hover:bg-blue-700 text-white"
          }
        >
          Trigger
        </button>
      </Section>
      <Handle type="source" id="output" position={Position.Right} style={{ top: "2.5rem" }} />
    </NodeFrame>
  );
}
