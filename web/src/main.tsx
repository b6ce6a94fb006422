import { createRoot } from 'react-dom/client';
import { App } from './App';
import { interceptOutwardLinks } from './lib/links';
import './index.css';

interceptOutwardLinks();
createRoot(document.getElementById('root')!).render(<App />);
