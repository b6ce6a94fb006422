// The application's version is written in one place, the "version" of
// package.json; the build takes only that member from the file.
export { version as APP_VERSION } from '../../package.json';
