import { createRoot } from 'react-dom/client';
import { App } from './App';
import { interceptPaste } from './lib/clipboard';
import { interceptOutwardLinks } from './lib/links';
import './index.css';

interceptOutwardLinks();
interceptPaste();
createRoot(document.getElementById('root')!).render(<App />);
