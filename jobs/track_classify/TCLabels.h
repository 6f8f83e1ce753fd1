// Detector labels the track-and-classify job tells apart.
#pragma once

#include <string>
#include <vector>

namespace tc {

inline const std::string kBus = "bus";
inline const std::string kCar = "car";
inline const std::string kFace = "face";
inline const std::string kLicenseplate = "licenseplate";
inline const std::string kMotorbike = "motorbike";
inline const std::string kPerson = "person";
inline const std::string kAutoRickshaw = "autoRickshaw";
inline const std::string kMotorbikeRickshaw = "motorbikeRickshaw";
inline const std::string kVehicle = "vehicle";

// Labels the final document writes as type "vehicle".
inline const std::vector<std::string> kVehicleLabels = {kCar, kBus, kMotorbike, kAutoRickshaw, kMotorbikeRickshaw};

}  // namespace tc
