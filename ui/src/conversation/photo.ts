// Turns a picked image file into the JPEG data URL the core stores: drawn on a canvas at 1024
// pixels wide (never enlarged), quality 0.7.
import { PHOTO_QUALITY, photoTargetSize } from "./chatTools";

function loadImage(file: Blob): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const image = new Image();
    image.onload = () => {
      URL.revokeObjectURL(url);
      resolve(image);
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error("the file is not an image this computer can read"));
    };
    image.src = url;
  });
}

export async function resizePhotoToJpeg(file: Blob): Promise<string> {
  const image = await loadImage(file);
  const size = photoTargetSize(image.naturalWidth, image.naturalHeight);
  if (size.width === 0) throw new Error("the image is empty");
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no canvas");
  // JPEG has no transparency: transparent parts become white rather than black.
  context.fillStyle = "#FFFFFF";
  context.fillRect(0, 0, size.width, size.height);
  context.drawImage(image, 0, 0, size.width, size.height);
  return canvas.toDataURL("image/jpeg", PHOTO_QUALITY);
}
