import { createRoot } from "react-dom/client";
import "font-awesome/css/font-awesome.css";
import "./styles.css";
import { App } from "./frame/App";

const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
