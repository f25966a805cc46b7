import { createRoot } from 'react-dom/client';
import { installBridge } from './bridge.js';
import App from './App.jsx';
import './styles.css';

// The host's callbacks (window.__Q880__) must exist before the first command goes out.
installBridge(window);
createRoot(document.getElementById('root')).render(<App />);
